// Python value semantics used across the modules. No module state.
#include "py/pyvalue.hpp"

namespace qv::py {

nb::str py_str(nb::handle obj) {
  PyObject *s = PyObject_Str(obj.ptr());
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

nb::str py_repr(nb::handle obj) {
  PyObject *s = PyObject_Repr(obj.ptr());
  if (!s) throw nb::python_error();
  return nb::steal<nb::str>(s);
}

bool py_truthy(nb::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::string py_type_name(nb::handle obj) {
  return Py_TYPE(obj.ptr())->tp_name ? std::string(_PyType_Name(Py_TYPE(obj.ptr()))) : std::string("?");
}

bool py_is_dict(nb::handle obj) noexcept { return PyDict_Check(obj.ptr()); }

bool py_eq(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::string_view py_utf8(nb::handle str_obj) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(str_obj.ptr(), &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<size_t>(size)};
}

nb::object py_import(const char *name) {
  PyObject *m = PyImport_ImportModule(name);
  if (!m) throw nb::python_error();
  return nb::steal(m);
}

bool py_error_matches(const nb::python_error &e, PyObject *exc_type) noexcept {
  return PyErr_GivenExceptionMatches(e.type().ptr(), exc_type) != 0;
}

nb::object py_getitem(nb::handle obj, const char *key) {
  nb::str name(key);
  PyObject *value = PyObject_GetItem(obj.ptr(), name.ptr());
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

nb::object py_get(nb::handle map, const char *key, nb::handle fallback) {
  if (PyDict_CheckExact(map.ptr())) {
    PyObject *value = PyDict_GetItemString(map.ptr(), key);  // borrowed; a str key raises nothing
    return nb::borrow(value ? nb::handle(value) : fallback);
  }
  return map.attr("get")(key, fallback);
}

nb::int_ py_len(nb::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw nb::python_error();
  return nb::int_(n);
}

}  // namespace qv::py
