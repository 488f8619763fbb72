// Small Python-value helpers of the commits module. Each one performs the Python operation it
// is named after, so errors and results are the host's own.
#include "commits.hpp"

namespace qv::commits {

nb::handle g_module;

nb::object module_attr(const char* name) { return g_module.attr(name); }

bool log_on(LogLevel level) { return py::log_enabled(py::module_logger(g_module), level); }

nb::object stripped_text(nb::handle obj) { return py::py_str(obj).attr("strip")(); }

bool is_nonempty_list(nb::handle obj) { return PyList_Check(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) > 0; }

nb::object py_add(nb::handle a, nb::handle b) {
  PyObject* sum = PyNumber_Add(a.ptr(), b.ptr());
  if (!sum) throw nb::python_error();
  return nb::steal(sum);
}

nb::object py_slice(nb::handle obj, nb::handle start, nb::handle stop) {
  PyObject* slice = PySlice_New(start.ptr(), stop.ptr(), nullptr);
  if (!slice) throw nb::python_error();
  nb::object guard = nb::steal(slice);
  PyObject* part = PyObject_GetItem(obj.ptr(), slice);
  if (!part) throw nb::python_error();
  return nb::steal(part);
}

nb::object iso_utc(nb::handle unix_seconds) {
  nb::object utc = module_attr("timezone").attr("utc");
  return module_attr("datetime").attr("fromtimestamp")(unix_seconds, utc).attr("isoformat")();
}

nb::object native_core() { return py::py_import("quorvane_core_py"); }

}  // namespace qv::commits
