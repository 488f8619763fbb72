// `with` and `async with` over a host's context manager, method lookup as the interpreter does it.
#include "py/context_manager.hpp"

#include "py/coro.hpp"
#include "py/pyvalue.hpp"

namespace qv::py {

namespace {

/// type(obj).<name> bound to obj, as the interpreter looks special methods up (the instance's
/// own attributes are not consulted); an invalid handle when the type has none.
nb::object lookup_special(nb::handle obj, const char* name) {
  nb::object key = nb::steal(PyUnicode_InternFromString(name));
  if (!key.is_valid()) throw nb::python_error();
  PyTypeObject* type = Py_TYPE(obj.ptr());
  PyObject* attr = _PyType_Lookup(type, key.ptr());  // borrowed
  if (!attr) return nb::object();
  descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
  if (!get) return nb::borrow(attr);
  PyObject* bound = get(attr, obj.ptr(), (PyObject*)type);
  if (!bound) throw nb::python_error();
  return nb::steal(bound);
}

[[noreturn]] void not_a_manager(nb::handle obj, const char* protocol, const char* missed) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the %s protocol%s", Py_TYPE(obj.ptr())->tp_name,
               protocol, missed);
  throw nb::python_error();
}

/// (type, value, traceback) of an error, as a `with` statement passes it to the exit method.
nb::object exit_args_call(const nb::object& exit, const nb::python_error& error) {
  nb::handle value = error.value();
  nb::object traceback = nb::steal(PyException_GetTraceback(value.ptr()));
  if (!traceback.is_valid()) traceback = nb::none();
  return exit(nb::handle((PyObject*)Py_TYPE(value.ptr())), value, traceback);
}

}  // namespace

WithBlock::WithBlock(nb::handle manager) {
  nb::object enter = lookup_special(manager, "__enter__");
  if (!enter.is_valid()) not_a_manager(manager, "context manager", "");
  exit_ = lookup_special(manager, "__exit__");
  if (!exit_.is_valid()) not_a_manager(manager, "context manager", " (missed __exit__ method)");
  value_ = enter();
}

void WithBlock::leave() {
  exit_(nb::none(), nb::none(), nb::none());
}

bool WithBlock::leave_with(const nb::python_error& error) {
  return py_truthy(exit_args_call(exit_, error));
}

AsyncWithBlock::AsyncWithBlock(nb::handle manager) : manager_(nb::borrow(manager)) {
  enter_ = lookup_special(manager, "__aenter__");
  if (!enter_.is_valid()) not_a_manager(manager, "asynchronous context manager", "");
  exit_ = lookup_special(manager, "__aexit__");
  if (!exit_.is_valid()) not_a_manager(manager, "asynchronous context manager", " (missed __aexit__ method)");
}

nb::object AsyncWithBlock::enter() {
  nb::object awaitable = enter_();
  if (!is_awaitable(awaitable)) {
    PyErr_Format(PyExc_TypeError, "'async with' received an object from __aenter__ that does not implement __await__: %.100s",
                 Py_TYPE(awaitable.ptr())->tp_name);
    throw nb::python_error();
  }
  return awaitable;
}

nb::object AsyncWithBlock::exit() {
  return exit_(nb::none(), nb::none(), nb::none());
}

nb::object AsyncWithBlock::exit_with(const nb::python_error& error) {
  return exit_args_call(exit_, error);
}

}  // namespace qv::py
