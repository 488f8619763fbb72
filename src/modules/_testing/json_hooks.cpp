// Test hooks for the JSON writer.
#include "hooks.hpp"

#include "py/json_writer.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace qv::testing {

void register_json_hooks(nb::module_ &m) {
  m.def(
      "json_dumps",
      [](nb::handle obj, bool compact, bool ensure_ascii, bool allow_nan) {
        return qv::py::json_dumps_str(obj, qv::py::JsonStyle{compact, ensure_ascii, allow_nan});
      },
      "obj"_a.none(), "compact"_a = false, "ensure_ascii"_a = true, "allow_nan"_a = true);
}

}  // namespace qv::testing
