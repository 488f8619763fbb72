// Capability gate. The cache lives in the module attribute `_cached_capabilities` so that it is
// the one slot a host or a test sees and may reset; every function reads it when called.
#include "capabilities.hpp"

#include "py/json_reader.hpp"
#include "py/pyvalue.hpp"

namespace qv::dastrow {

nb::handle g_module;

namespace {

nb::object handshake_capabilities() {
  nb::object core = py::py_import("quorvane_core_py");
  nb::object reply_text = core.attr("handshake")();
  nb::object reply = py::json_loads(reply_text, g_module.attr("json"));
  // A reply that is not a map fails here with the host's AttributeError, as intended.
  nb::object caps = reply.attr("get")("capabilities", nb::list());
  PyObject *set = PySet_New(caps.ptr());
  if (!set) throw nb::python_error();
  return nb::steal(set);
}

}  // namespace

nb::object load_capabilities() {
  nb::object cached = g_module.attr("_cached_capabilities");
  if (!cached.is_none()) return cached;
  nb::object caps;
  try {
    caps = handshake_capabilities();
  } catch (nb::python_error &e) {
    // Only an import failure is an answer ("no native core"); anything else is retried next time.
    if (!py::py_error_matches(e, PyExc_ImportError)) throw;
    caps = nb::steal(PySet_New(nullptr));
  }
  g_module.attr("_cached_capabilities") = caps;
  return caps;
}

void require_capability(nb::handle name, nb::handle context) {
  nb::object caps = g_module.attr("_load_capabilities")();
  int found = PySequence_Contains(caps.ptr(), name.ptr());
  if (found < 0) throw nb::python_error();
  if (found) return;
  nb::object available = nb::steal(PySequence_List(caps.ptr()));
  if (!available.is_valid() || PyList_Sort(available.ptr()) < 0) throw nb::python_error();
  nb::str message = nb::str("Rust core capability '{}' required for {} but not found. Available: {}. "
                            "Rebuild the Rust extension: maturin develop --release")
                        .format(py::py_str(name), py::py_str(context), py::py_str(available));
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw nb::python_error();
}

}  // namespace qv::dastrow
