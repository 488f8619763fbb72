// quorvane.dastrow: which optional capabilities the native core was built with.
#include "capabilities.hpp"

#include "py/module_support.hpp"
#include "py/pyvalue.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;

// Builds the Python module whose object also serves as the store of the C++ functions: m goes into
// g_module, and the slot _cached_capabilities starts at None, so nothing has been looked up at
// import.
QV_MODULE(dastrow, m) {
  qv::py::init_module(m);
  qv::dastrow::g_module = m;
  m.attr("json") = qv::py::py_import("json");
  m.attr("logging") = qv::py::py_import("logging");
  m.attr("logger") = qv::py::get_logger("quorvane.dastrow");
  m.attr("_cached_capabilities") = nb::none();

  m.def("_load_capabilities", &qv::dastrow::load_capabilities,
        "The set of capability names the native core reports; the handshake runs once per process.");
  // The .none() marks let None through to the function instead of having it refused at the
  // binding.
  m.def("require_capability", &qv::dastrow::require_capability, "name"_a.none(), "context"_a.none(),
        "Return None when the native core offers `name`, else raise RuntimeError naming `context`.");
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
