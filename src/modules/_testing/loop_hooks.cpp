// Test hooks of the per-loop engine: what it tells of the loop's close, and what the loop keeps.
#include "hooks.hpp"
#include "py/event_loop.hpp"

namespace nb = nanobind;

namespace qv::testing {

void register_loop_hooks(nb::module_ &m) {
  m.def("loop_listeners", []() { return qv::py::LoopEngine::current()->listener_count(); });
  m.def("loop_held", []() { return qv::py::LoopEngine::current()->held_count(); });
}

}  // namespace qv::testing
