// Small helpers of the repository state store: key tests, base names, the instance's key rule.
#include "state_support.hpp"

#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {

// Key tests, base names and ownership checks for stored documents, written so that a failing
// CPython call surfaces as a Python exception. records_other and recorded_or read the owner a
// document records, held_by_other in tarnelle.hpp combines the two, and raise_key_held turns a
// conflict into a ValueError.
bool map_contains(nb::handle map, const char* key) {
  nb::str name(key);
  int found = PySequence_Contains(map.ptr(), name.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

nb::str file_name_of(nb::handle path) {
  if (!PyUnicode_Check(path.ptr())) {
    PyErr_Format(PyExc_TypeError, "expected str, bytes or os.PathLike object, not %s", Py_TYPE(path.ptr())->tp_name);
    throw nb::python_error();
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(path.ptr());
  // The search runs from the right: "src/a/b.py" gives 5 and the tail "b.py", while "src/" gives 3
  // and an empty tail. No slash gives -1 and an error gives -2, hence the two tests.
  Py_ssize_t slash = PyUnicode_FindChar(path.ptr(), '/', 0, n, -1);
  if (slash == -2) throw nb::python_error();
  if (slash < 0) return nb::borrow<nb::str>(path);
  PyObject* tail = PyUnicode_Substring(path.ptr(), slash + 1, n);
  if (!tail) throw nb::python_error();
  return nb::steal<nb::str>(tail);
}

nb::object key_rule(nb::handle self, nb::handle text) { return self.attr("_sanitize_key")(text); }

bool records_other(nb::handle doc, const char* field, nb::handle name) {
  if (doc.is_none()) return false;
  nb::object recorded = py_get(doc, field, nb::none());
  if (!PyUnicode_Check(recorded.ptr()) || PyUnicode_GET_LENGTH(recorded.ptr()) == 0) return false;
  // The name is compared as text, so a recorded "7" matches a name passed as the int 7.
  return !qv::py::py_eq(recorded, qv::py::py_str(name));
}

nb::object recorded_or(nb::handle doc, const char* field, nb::handle name) {
  nb::object recorded = doc.is_none() ? nb::none() : py_get(doc, field, nb::none());
  if (PyUnicode_Check(recorded.ptr()) && PyUnicode_GET_LENGTH(recorded.ptr()) > 0) return recorded;
  return nb::borrow(name);
}

nb::str describe_repo(nb::handle name) {
  return nb::str("repository {!r}").format(qv::py::py_str(name));
}

nb::str key_held_text(const char* collection, nb::handle key, nb::handle ours, nb::handle theirs) {
  // theirs is passed before ours, the reverse of the parameter order, because the sentence names
  // the present owner first.
  return nb::str("{} document {!r} belongs to {}; {} maps to the same key and is refused so as not to replace it")
      .format(nb::str(collection), key, theirs, ours);
}

void raise_key_held(const char* collection, nb::handle key, nb::handle ours, nb::handle theirs) {
  PyErr_SetObject(PyExc_ValueError, key_held_text(collection, key, ours, theirs).ptr());
  throw nb::python_error();
}

}  // namespace qv::tarnelle
