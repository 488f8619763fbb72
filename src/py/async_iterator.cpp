// Native async iterator whose __anext__ returns a bridge coroutine from a C++ callable.
#include "py/coro.hpp"

namespace qv::py {

namespace {

// Wraps a C++ callable as a Python async iterator: each __anext__ calls it once and returns the
// resulting coroutine. The object owns the callable and keeps no other state, so it neither
// refuses overlapping steps nor remembers the end; the callable has to raise StopAsyncIteration
// itself.
struct AsyncIterObject {
  PyObject_HEAD std::function<Coro()>* next;
};

PyTypeObject* g_async_iter_type = nullptr;

PyObject* aiter_self(PyObject* self) {
  return Py_NewRef(self);
}

PyObject* aiter_anext(PyObject* selfobj) {
  auto* self = (AsyncIterObject*)selfobj;
  try {
    // Errors thrown while making the coroutine are raised by __anext__ itself; those of its body
    // appear at the await.
    return to_python((*self->next)()).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

void aiter_dealloc(PyObject* selfobj) {
  auto* self = (AsyncIterObject*)selfobj;
  delete self->next;  // captured state is released with the GIL held
  PyTypeObject* tp = Py_TYPE(selfobj);
  tp->tp_free(selfobj);
  Py_DECREF(tp);
}

PyType_Slot aiter_slots[] = {
    {Py_am_aiter, (void*)aiter_self},
    {Py_am_anext, (void*)aiter_anext},
    {Py_tp_dealloc, (void*)aiter_dealloc},
    {0, nullptr},
};

PyType_Spec aiter_spec = {
    "quorvane.native_async_iterator",
    sizeof(AsyncIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    aiter_slots,
};

}  // namespace

nb::object make_async_iterator(std::function<Coro()> next) {
  if (!g_async_iter_type) {
    g_async_iter_type = (PyTypeObject*)PyType_FromSpec(&aiter_spec);
    if (!g_async_iter_type) throw nb::python_error();
  }
  auto* self = PyObject_New(AsyncIterObject, g_async_iter_type);
  if (!self) throw nb::python_error();
  // PyObject_New leaves the field unset, so it must be filled before the object is handed out.
  self->next = new std::function<Coro()>(std::move(next));
  return nb::steal((PyObject*)self);
}

}  // namespace qv::py
