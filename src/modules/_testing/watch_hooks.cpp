// Test hooks of the recursive file watch: a watch limit far below the kernel's.
#include "core/tree_watch.hpp"
#include "hooks.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qv::testing {

void register_watch_hooks(nb::module_ &m) {
  m.def("limit_file_watches", &qv::core::testing::limit_watches, "n"_a,
        "Refuse directory watches beyond n per watch with ENOSPC, as the kernel does at "
        "fs.inotify.max_user_watches; a negative n lifts the limit.");
}

}  // namespace qv::testing
