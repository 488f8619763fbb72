// Native asynchronous generator type: each step is a bridge coroutine over a C++ state.
#include "py/async_generator.hpp"

namespace qv::py {

namespace {

// Gives a C++ AsyncGenState the Python async generator protocol. Each protocol call only creates a
// bridge coroutine; the flags are checked and changed when that coroutine is first driven, so most
// errors appear at the await and not at the call. A step sets running, awaits the state's next()
// and clears running again through StepGuard, which also sets finished unless an item came out.
// Throwing and closing never enter the state: they only set finished, after which steps raise
// StopAsyncIteration. The object owns its state and frees it in agen_dealloc.
struct AsyncGenObject {
  PyObject_HEAD AsyncGenState* state;  // owned; null after tp_clear
  PyObject* weakreflist;
  bool started;   ///< a step has begun (asend of a value is refused before)
  bool running;   ///< a step is in progress
  bool finished;  ///< exhausted, failed, thrown into or closed
};

// Created by agen_type() on first use; null until then.
PyTypeObject* g_agen_type = nullptr;

// An unchecked cast: the caller must pass an object of this generator type.
AsyncGenObject* agen(nb::handle self) {
  return (AsyncGenObject*)self.ptr();
}

/// Marks the step over when it leaves: any error ends the generator.
struct StepGuard {
  // Not owned: the step's `self` parameter keeps the generator alive longer than this guard.
  AsyncGenObject* gen;
  bool ok = false;
  // Also runs when a suspended step's frame is destroyed, so an abandoned step cannot leave the
  // generator marked as running.
  ~StepGuard() {
    gen->running = false;
    if (!ok) gen->finished = true;
  }
};

Coro agen_step(nb::object self, const char* op) {
  AsyncGenObject* g = agen(self);
  // Refused before the guard exists: otherwise the failed second step would clear the first one's
  // running flag and finish the generator.
  if (g->running) {
    PyErr_Format(PyExc_RuntimeError, "%s(): asynchronous generator is already running", op);
    throw nb::python_error();
  }
  // Repeats for every step after the end, so a finished generator never calls next() again.
  if (g->finished || !g->state) raise(PyExc_StopAsyncIteration, "");
  g->started = true;
  g->running = true;
  StepGuard guard{g};
  nb::object item = co_await g->state->next(self);
  // Reached only when next() delivered an item; an exception skips it and the guard then finishes
  // the generator.
  guard.ok = true;
  co_return item;
}

/// athrow on a suspended or unstarted generator: its steps hold nothing at the point between
/// two items, so the exception leaves the generator at once and ends it.
Coro agen_throw(nb::object self, nb::object exc) {
  AsyncGenObject* g = agen(self);
  if (g->running) raise(PyExc_RuntimeError, "athrow(): asynchronous generator is already running");
  // A finished generator ignores the exception: the await gives None and nothing is raised.
  if (g->finished) co_return nb::none();
  // Set before raising, because no StepGuard is at work here to do it.
  g->finished = true;
  raise_object(exc);
}

// Closing twice is harmless: the second await also gives None. The state is not released here but
// with the generator.
Coro agen_close(nb::object self) {
  AsyncGenObject* g = agen(self);
  if (g->running) raise(PyExc_RuntimeError, "aclose(): asynchronous generator is already running");
  g->finished = true;
  co_return nb::none();
}

// Turns an error in making the coroutine into a null return with the Python error set, as a C slot
// must report it. Errors of the step itself surface later, through the coroutine.
PyObject* wrap(Coro (*make)(nb::object, const char*), PyObject* self, const char* op) {
  try {
    return to_python(make(nb::borrow(self), op)).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* agen_anext(PyObject* self) {
  return wrap(agen_step, self, "anext");
}

// The value takes part only in this check, made at the call and not at the await. next() has no
// parameter for it, so asend(5) after the first step acts like __anext__. A finished generator
// skips the check and gets StopAsyncIteration from the step.
PyObject* agen_asend(PyObject* self, PyObject* value) {
  if (value != Py_None && !agen(self)->started && !agen(self)->finished) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started async generator");
    return nullptr;
  }
  return wrap(agen_step, self, "anext");
}

/// The exception athrow raises: an instance as given, or a class called with the value
/// (athrow(type[, value[, traceback]]), as generator.throw takes it).
nb::object thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
  nb::object exc;
  if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) raise(PyExc_TypeError, "instance exception may not have a separate value");
    exc = nb::borrow(typ);
  } else if (PyExceptionClass_Check(typ)) {
    // A value that is already an instance of the class is raised as it is, not wrapped in a new
    // one.
    if (val && PyObject_TypeCheck(val, (PyTypeObject*)typ)) {
      exc = nb::borrow(val);
    } else {
      // A tuple is spread into arguments: (KeyError, ("a", 1)) calls KeyError("a", 1), while
      // (KeyError, "a") calls KeyError("a") and a missing or None value calls KeyError().
      PyObject* made = (!val || val == Py_None) ? PyObject_CallNoArgs(typ)
                       : PyTuple_Check(val)     ? PyObject_Call(typ, val, nullptr)
                                                : PyObject_CallOneArg(typ, val);
      if (!made) throw nb::python_error();
      exc = nb::steal(made);
    }
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    throw nb::python_error();
  }
  if (tb && tb != Py_None) {
    if (!PyTraceBack_Check(tb)) raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    if (PyException_SetTraceback(exc.ptr(), tb) < 0) throw nb::python_error();
  }
  return exc;
}

// The exception is built here, so bad arguments fail in the athrow() call itself; only the raising
// waits for the await.
PyObject* agen_athrow(PyObject* self, PyObject* args) {
  PyObject *typ, *val = nullptr, *tb = nullptr;
  if (!PyArg_UnpackTuple(args, "athrow", 1, 3, &typ, &val, &tb)) return nullptr;
  try {
    nb::object exc = thrown_exception(typ, val, tb);
    return to_python(agen_throw(nb::borrow(self), std::move(exc))).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* agen_aclose(PyObject* self, PyObject*) {
  try {
    return to_python(agen_close(nb::borrow(self))).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* agen_get_running(PyObject* self, void*) {
  return PyBool_FromLong(agen(self)->running);
}

// The generator is its own iterator, so a second `async for` continues where the first one
// stopped.
PyObject* agen_aiter(PyObject* self) {
  return Py_NewRef(self);
}

// An instance of a heap type owns a reference to its type, which the collector must be shown too.
int agen_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  AsyncGenObject* g = agen(self);
  return g->state ? g->state->traverse(visit, arg) : 0;
}

int agen_clear(PyObject* self) {
  AsyncGenObject* g = agen(self);
  if (g->state) g->state->clear();
  return 0;
}

// Untracking comes first so that the collector cannot traverse a half-destroyed object. The type
// is released last because tp_free is read from it.
void agen_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  AsyncGenObject* g = agen(self);
  if (g->weakreflist) PyObject_ClearWeakRefs(self);
  // The field is null before the destructor runs, so code reached from there finds no state.
  delete std::exchange(g->state, nullptr);  // releases Python references with the GIL held
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef agen_methods[] = {
    {"asend", (PyCFunction)agen_asend, METH_O, "asend(value) -> the next item (value must be None at the start)"},
    {"athrow", (PyCFunction)agen_athrow, METH_VARARGS, "athrow(exc) -> raise exc out of the generator, ending it"},
    {"aclose", (PyCFunction)agen_aclose, METH_NOARGS, "aclose() -> end the generator"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef agen_getset[] = {
    {"ag_running", agen_get_running, nullptr, "True while a step is in progress", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Tells the type where the weak reference list lies; without this entry instances could not be
// weakly referenced.
PyMemberDef agen_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(AsyncGenObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot agen_slots[] = {
    {Py_am_aiter, (void*)agen_aiter},       {Py_am_anext, (void*)agen_anext},
    {Py_tp_methods, agen_methods},          {Py_tp_getset, agen_getset},
    {Py_tp_members, agen_members},          {Py_tp_traverse, (void*)agen_traverse},
    {Py_tp_clear, (void*)agen_clear},       {Py_tp_dealloc, (void*)agen_dealloc},
    {0, nullptr},
};

// Python code cannot instantiate the type; instances come from make_async_generator, which fills
// the fields.
PyType_Spec agen_spec = {
    "quorvane.native_async_generator",
    sizeof(AsyncGenObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    agen_slots,
};

PyTypeObject* agen_type() {
  if (g_agen_type) return g_agen_type;
  PyObject* type = PyType_FromSpec(&agen_spec);
  if (!type) throw nb::python_error();
  // isinstance(x, collections.abc.AsyncGenerator) holds by the methods alone; registering says so.
  nb::object abc = nb::module_::import_("collections.abc");
  abc.attr("AsyncGenerator").attr("register")(nb::handle(type));
  // Set only once registration has succeeded, so a failed attempt is repeated on the next call.
  g_agen_type = (PyTypeObject*)type;  // kept for the life of the process
  return g_agen_type;
}

// Adapts a plain callable to a state. It keeps the default traverse and clear, so the collector
// learns nothing of the captures.
class FunctionState final : public AsyncGenState {
 public:
  explicit FunctionState(std::function<Coro()> next) : next_(std::move(next)) {}
  // The generator argument can be dropped, since agen_step holds its own reference during the
  // step.
  Coro next(nb::object) override { return next_(); }

 private:
  std::function<Coro()> next_;
};

}  // namespace

nb::object make_async_generator(std::unique_ptr<AsyncGenState> state) {
  PyTypeObject* tp = agen_type();
  auto* self = PyObject_GC_New(AsyncGenObject, tp);
  if (!self) throw nb::python_error();
  // Ownership moves only after the allocation succeeded; on failure the unique_ptr still frees the
  // state.
  self->state = state.release();
  self->weakreflist = nullptr;
  self->started = self->running = self->finished = false;
  // Tracking comes last: the allocation leaves the fields unset, and the collector may traverse
  // the object as soon as it is tracked.
  PyObject_GC_Track((PyObject*)self);
  return nb::steal((PyObject*)self);
}

// The reference is valid only as long as the generator lives, so the caller must hold the
// generator.
AsyncGenState& async_generator_state(nb::handle generator) {
  AsyncGenObject* g = agen(generator);
  if (!g->state) raise(PyExc_RuntimeError, "asynchronous generator was cleared");
  return *g->state;
}

nb::object make_async_iterator(std::function<Coro()> next) {
  return make_async_generator(std::make_unique<FunctionState>(std::move(next)));
}

}  // namespace qv::py
