// Python value semantics used across the modules. No module state.
#include "py/pyvalue.hpp"

namespace qv::py {

// Wraps CPython calls so that a null or negative result becomes nb::python_error carrying the
// Python error already set, and new references are owned by nanobind objects. The helpers build on
// each other: py_unpack_pair runs py_unpack, py_str_concat runs py_str, and py_utc_now_iso runs
// py_import.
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
  // Identity counts as equality here, so a NaN object equals itself, unlike with Python's ==.
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

std::string_view py_utf8(nb::handle str_obj) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(str_obj.ptr(), &size);
  if (!data) throw nb::python_error();
  // The view points into a buffer owned by the str object, so it must not outlive str_obj.
  return {data, static_cast<size_t>(size)};
}

nb::object py_import(const char *name) {
  PyObject *m = PyImport_ImportModule(name);
  if (!m) throw nb::python_error();
  return nb::steal(m);
}

bool py_error_matches(const nb::python_error &e, PyObject *exc_type) noexcept {
  // A subclass matches too: KeyError matches LookupError.
  return PyErr_GivenExceptionMatches(e.type().ptr(), exc_type) != 0;
}

nb::object py_getitem(nb::handle obj, const char *key) {
  nb::str name(key);
  PyObject *value = PyObject_GetItem(obj.ptr(), name.ptr());
  if (!value) throw nb::python_error();
  return nb::steal(value);
}

nb::object py_get(nb::handle map, const char *key, nb::handle fallback) {
  // Exact dicts only: a subclass or other mapping goes through its own get method, which it may
  // override.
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

void py_unpack(nb::handle item, nb::object *out, int count) {
  PyObject *iter = PyObject_GetIter(item.ptr());
  if (!iter) {
    // CPython rewords only the plain "not iterable" case; an error from __iter__ itself passes.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item.ptr())->tp_iter && !PySequence_Check(item.ptr())) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item.ptr())->tp_name);
    }
    throw nb::python_error();
  }
  nb::object it = nb::steal(iter);
  for (int i = 0; i < count; ++i) {
    PyObject *next = PyIter_Next(it.ptr());
    if (!next) {
      // Null means either exhausted or failed; an error raised by the iterator itself is kept.
      // With count 2 and a one-item list, i is 1 here: "expected 2, got 1".
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", count, i);
      throw nb::python_error();
    }
    // Slots filled before a later failure keep their values.
    out[i] = nb::steal(next);
  }
  // Asks for one item past count, so an endless iterator is refused after count + 1 steps.
  PyObject *extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", count);
  }
  // Catches both the error set just above and one the iterator raised on that last step.
  if (PyErr_Occurred()) throw nb::python_error();
}

std::pair<nb::object, nb::object> py_unpack_pair(nb::handle item) {
  nb::object parts[2];
  py_unpack(item, parts, 2);
  return {std::move(parts[0]), std::move(parts[1])};
}

nb::str py_str_concat(std::initializer_list<nb::handle> parts) {
  nb::str out("");
  for (nb::handle part : parts) {
    // Parts need not be str: "n=" and 5 give "n=5". The temporary from py_str lives until the call
    // returns.
    PyObject *joined = PyUnicode_Concat(out.ptr(), py_str(part).ptr());
    if (!joined) throw nb::python_error();
    out = nb::steal<nb::str>(joined);
  }
  return out;
}

nb::object py_utc_now_iso(nb::handle datetime_type, nb::handle timezone_type) {
  // The time is timezone-aware, so the text ends in "+00:00".
  return datetime_type.attr("now")(timezone_type.attr("utc")).attr("isoformat")();
}

nb::object py_utc_now_iso() {
  // Looked up on each call, so a replaced datetime.datetime takes effect.
  nb::object datetime = py_import("datetime");
  return py_utc_now_iso(datetime.attr("datetime"), datetime.attr("timezone"));
}

}  // namespace qv::py
