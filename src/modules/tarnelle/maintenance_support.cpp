// Python-value helpers of the graph maintenance operations. Holds no state.
#include "maintenance_support.hpp"

namespace qv::tarnelle {

// Each helper wraps a CPython call and rethrows its error return as nb::python_error, so callers
// need no checks of their own.
nb::object py_int(nb::handle value) {
  PyObject *result = PyNumber_Long(value.ptr());
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

bool py_compare(nb::handle a, nb::handle b, int op) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (result < 0) throw nb::python_error();
  return result != 0;
}

nb::object at_least_one(nb::handle limit) {
  nb::object one = nb::int_(1);
  // A limit of 5 is returned as it is, while 0 or -3 gives 1.
  return py_compare(limit, one, Py_GT) ? nb::borrow(limit) : one;
}

void list_append(nb::handle list, nb::handle value) {
  if (PyList_Append(list.ptr(), value.ptr()) < 0) throw nb::python_error();
}

}  // namespace qv::tarnelle
