// Native coroutine type driving C++20 coroutine frames with `yield from` semantics.
// No event-loop I/O here; the asyncio calls bodies make are in asyncio_api.
#include "py/coro.hpp"

#include "py/errors.hpp"

#include <frameobject.h>

#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace qv::py {

namespace {

using Handle = Coro::handle_type;

struct CoroObject {
  PyObject_HEAD Handle frame;  // null once the body finished or was discarded
  const char* name;            // static qualname given by Coro::named()
  PyObject* qualname;          // qualname of the bound function that made it (owned) or null
  PyObject* weakreflist;
  bool started;
  bool running;
};

PyTypeObject* g_coro_type = nullptr;
/// Destroys the frame after detaching it from the object. Releasing the frame's locals and
/// parameters runs Python code, and a garbage collection then may traverse `self`: it must
/// find no frame (the promise is already gone by the time the parameters are released).
void destroy_frame(CoroObject* self) noexcept {
  if (Handle frame = std::exchange(self->frame, {})) frame.destroy();
}

/// Store the current Python error (fetched) on the promise for the awaiter.
void stash_error(detail::CoroPromise& p) {
  Py_XSETREF(p.resume_exc, PyErr_GetRaisedException());
}

/// A generator marked by types.coroutine: awaitable without an __await__ slot.
bool is_iterable_coroutine(PyObject* obj) {
  if (!PyGen_CheckExact(obj)) return false;
  PyCodeObject* code = PyGen_GetCode((PyGenObject*)obj);
  bool marked = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
  Py_DECREF(code);
  return marked;
}

/// Iterator for `await obj`, as CPython's GET_AWAITABLE does it. New reference or null.
PyObject* awaitable_iter(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  if (PyCoro_CheckExact(obj) || tp == g_coro_type || is_iterable_coroutine(obj)) return Py_NewRef(obj);
  if (tp->tp_as_async && tp->tp_as_async->am_await) {
    PyObject* it = tp->tp_as_async->am_await(obj);
    if (!it) return nullptr;
    if (PyCoro_CheckExact(it)) {
      Py_DECREF(it);
      PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
      return nullptr;
    }
    if (!PyIter_Check(it)) {
      PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                   Py_TYPE(it)->tp_name);
      Py_DECREF(it);
      return nullptr;
    }
    return it;
  }
  PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
  return nullptr;
}

/// Set the Python error from the C++ exception that ended a body.
void restore_cpp_exception(std::exception_ptr error) {
  python_error_of(error).restore();
  // PEP 479: a StopIteration leaving a coroutine becomes RuntimeError.
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyObject* exc = PyErr_GetRaisedException();
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
  }
}

/// Read the value of a StopIteration that is the current error; clears it.
PyObject* fetch_stop_value() {
  PyObject* exc = PyErr_GetRaisedException();
  PyObject* value = Py_NewRef(((PyStopIterationObject*)exc)->value);
  Py_DECREF(exc);
  return value;
}

/// Forward `exc` (owned) into `it` as `yield from` does for throw() and close().
PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    PyObject* close = PyObject_GetAttrString(it, "close");
    if (!close) {
      PyErr_Clear();
    } else {
      PyObject* r = PyObject_CallNoArgs(close);
      Py_DECREF(close);
      if (!r) {
        Py_DECREF(exc);
        return PYGEN_ERROR;
      }
      Py_DECREF(r);
    }
    PyErr_SetRaisedException(exc);
    return PYGEN_ERROR;
  }
  PyObject* thrower = PyObject_GetAttrString(it, "throw");
  if (!thrower) {
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return PYGEN_ERROR;
  }
  PyObject* r = PyObject_CallOneArg(thrower, exc);
  Py_DECREF(thrower);
  Py_DECREF(exc);
  if (r) {
    *out = r;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    *out = fetch_stop_value();
    return PYGEN_RETURN;
  }
  return PYGEN_ERROR;
}

/// Finish a body that reached its end; returns RETURN with *out or ERROR.
PySendResult finish(CoroObject* self, PyObject** out) {
  detail::CoroPromise& p = self->frame.promise();
  std::exception_ptr error = std::move(p.error);
  PyObject* result = std::exchange(p.result, nullptr);
  destroy_frame(self);
  if (error) {
    Py_XDECREF(result);
    restore_cpp_exception(error);
    return PYGEN_ERROR;
  }
  *out = result ? result : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

/// After the delegate answered: pass a yielded value up (returns false) or resume the
/// body with the delegate's result or error (returns true).
bool advance(CoroObject* self, PySendResult st, PyObject* r, PyObject** out) {
  detail::CoroPromise& p = self->frame.promise();
  if (st == PYGEN_NEXT) {
    self->running = false;
    *out = r;
    return false;
  }
  Py_CLEAR(p.delegate);
  if (st == PYGEN_RETURN)
    Py_XSETREF(p.resume_value, r);
  else
    stash_error(p);
  self->frame.resume();
  return true;
}

/// One step of the coroutine: send `value` or throw `exc` (both borrowed).
PySendResult coro_step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) {
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return PYGEN_ERROR;
  }
  if (!self->frame) {  // finished, closed or thrown into before: as CPython, for send and throw
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  detail::CoroPromise& p = self->frame.promise();
  PyObject* r = nullptr;
  if (!self->started) {
    if (exc) {  // thrown in before the body ran: the body never starts
      destroy_frame(self);
      PyErr_SetRaisedException(Py_NewRef(exc));
      return PYGEN_ERROR;
    }
    if (value && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    self->started = true;
    self->running = true;
    self->frame.resume();
  } else {
    if (!p.delegate) {
      PyErr_SetString(PyExc_SystemError, "native coroutine suspended without an await");
      return PYGEN_ERROR;
    }
    self->running = true;
    PySendResult st = exc ? throw_into(p.delegate, Py_NewRef(exc), &r)
                          : PyIter_Send(p.delegate, value ? value : Py_None, &r);
    if (!advance(self, st, r, out)) return PYGEN_NEXT;
  }
  // The body ran until its next await (delegate set) or its end.
  while (!self->frame.done()) {
    PySendResult st = PyIter_Send(p.delegate, Py_None, &r);
    if (!advance(self, st, r, out)) return PYGEN_NEXT;
  }
  self->running = false;
  return finish(self, out);
}

/// Build the exception instance for throw(typ[, val[, tb]]).
PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
  PyObject* exc = nullptr;
  if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else if (PyExceptionClass_Check(typ)) {
    if (val && PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1)
      exc = Py_NewRef(val);
    else if (!val || val == Py_None)
      exc = PyObject_CallNoArgs(typ);
    else if (PyTuple_Check(val))
      exc = PyObject_Call(typ, val, nullptr);
    else
      exc = PyObject_CallOneArg(typ, val);
    if (!exc) return nullptr;
    if (!PyExceptionInstance_Check(exc)) {
      Py_DECREF(exc);
      PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
      return nullptr;
    }
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, "
                 "not %.100s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb && tb != Py_None) {
    if (!PyTraceBack_Check(tb)) {
      Py_DECREF(exc);
      PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
      return nullptr;
    }
    PyException_SetTraceback(exc, tb);
  }
  return exc;
}

PyObject* result_to_python(PySendResult st, PyObject* r) {
  if (st == PYGEN_NEXT) return r;
  if (st == PYGEN_RETURN) {
    if (r == Py_None) {
      Py_DECREF(r);
      PyErr_SetNone(PyExc_StopIteration);
    } else {
      PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, r);
      Py_DECREF(r);
      if (stop) PyErr_SetRaisedException(stop);
    }
  }
  return nullptr;
}

// ---- slots --------------------------------------------------------------------------

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return coro_step((CoroObject*)self, arg, nullptr, result);
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult st = coro_step((CoroObject*)self, Py_None, nullptr, &r);
  if (st == PYGEN_RETURN && r == Py_None) {  // plain exhaustion
    Py_DECREF(r);
    return nullptr;
  }
  return result_to_python(st, r);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
  PyObject* r = nullptr;
  PySendResult st = coro_step((CoroObject*)self, arg, nullptr, &r);
  return result_to_python(st, r);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_SetString(PyExc_TypeError, "throw expected between 1 and 3 arguments");
    return nullptr;
  }
  PyObject* exc = make_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  if (!exc) return nullptr;
  PyObject* r = nullptr;
  PySendResult st = coro_step((CoroObject*)self, Py_None, exc, &r);
  Py_DECREF(exc);
  return result_to_python(st, r);
}

PyObject* coro_close(PyObject* selfobj, PyObject*) {
  auto* self = (CoroObject*)selfobj;
  if (!self->frame) Py_RETURN_NONE;
  if (!self->started) {
    destroy_frame(self);
    Py_RETURN_NONE;
  }
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!exit) return nullptr;
  PyObject* r = nullptr;
  PySendResult st = coro_step(self, Py_None, exit, &r);
  Py_DECREF(exit);
  if (st == PYGEN_NEXT) {
    Py_DECREF(r);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (st == PYGEN_RETURN) {
    Py_DECREF(r);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* coro_await(PyObject* self) {
  return Py_NewRef(self);
}

PyObject* qualname_of(CoroObject* self) {
  if (self->name) return PyUnicode_FromString(self->name);
  if (self->qualname) return Py_NewRef(self->qualname);
  return PyUnicode_FromString("native_coroutine");
}

/// RuntimeWarning "coroutine '...' was never awaited", as CPython gives for its coroutines.
void warn_never_awaited(CoroObject* self) {
  PyObject* name = qualname_of(self);
  if (!name || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", name) < 0)
    PyErr_WriteUnraisable((PyObject*)self);
  Py_XDECREF(name);
}

void coro_finalize(PyObject* selfobj) {
  auto* self = (CoroObject*)selfobj;
  if (self->frame && !self->started) {
    PyObject* saved = PyErr_GetRaisedException();
    warn_never_awaited(self);
    PyErr_SetRaisedException(saved);
    return;
  }
  if (!self->frame || !self->started || self->running) return;
  PyObject* saved = PyErr_GetRaisedException();
  PyObject* r = coro_close(selfobj, nullptr);
  if (!r)
    PyErr_WriteUnraisable(selfobj);
  else
    Py_DECREF(r);
  PyErr_SetRaisedException(saved);
}

int coro_traverse(PyObject* selfobj, visitproc visit, void* arg) {
  auto* self = (CoroObject*)selfobj;
  Py_VISIT(Py_TYPE(selfobj));
  if (!self->frame) return 0;
  detail::CoroPromise& p = self->frame.promise();
  Py_VISIT(p.delegate);
  Py_VISIT(p.resume_value);
  Py_VISIT(p.resume_exc);
  Py_VISIT(p.result);
  for (const nb::handle* h : p.params) Py_VISIT(h->ptr());
  if (p.awaited) Py_VISIT(p.awaited->ptr());
  return 0;
}

int coro_clear(PyObject* selfobj) {
  auto* self = (CoroObject*)selfobj;
  if (self->frame && !self->running) {
    // Destroying the frame releases its parameters and runs the locals' destructors.
    destroy_frame(self);
  }
  return 0;
}

void coro_dealloc(PyObject* selfobj) {
  auto* self = (CoroObject*)selfobj;
  if (PyObject_CallFinalizerFromDealloc(selfobj) < 0) return;  // resurrected
  PyObject_GC_UnTrack(selfobj);
  if (self->weakreflist) PyObject_ClearWeakRefs(selfobj);
  destroy_frame(self);
  Py_CLEAR(self->qualname);
  PyTypeObject* tp = Py_TYPE(selfobj);
  tp->tp_free(selfobj);
  Py_DECREF(tp);
}

PyObject* coro_get_qualname(PyObject* selfobj, void*) {
  return qualname_of((CoroObject*)selfobj);
}

/// The last part of the qualified name, as a function's __name__.
PyObject* coro_get_name(PyObject* selfobj, void*) {
  PyObject* qualname = qualname_of((CoroObject*)selfobj);
  if (!qualname) return nullptr;
  Py_ssize_t n = PyUnicode_GET_LENGTH(qualname);
  Py_ssize_t dot = PyUnicode_FindChar(qualname, '.', 0, n, -1);
  if (dot < 0) return qualname;
  PyObject* tail = PyUnicode_Substring(qualname, dot + 1, n);
  Py_DECREF(qualname);
  return tail;
}

/// A frame object while the coroutine has a body (None once finished), so that
/// inspect.getcoroutinestate() and Task.get_stack() work: its code is named after the
/// coroutine and has no source.
PyObject* coro_get_frame(PyObject* selfobj, void*) {
  auto* self = (CoroObject*)selfobj;
  if (!self->frame) Py_RETURN_NONE;
  static PyObject* globals = nullptr;
  if (!globals && !(globals = PyDict_New())) return nullptr;
  PyObject* name = qualname_of(self);
  if (!name) return nullptr;
  const char* text = PyUnicode_AsUTF8(name);
  PyCodeObject* code = text ? PyCode_NewEmpty("<native>", text, 0) : nullptr;
  Py_DECREF(name);
  if (!code) return nullptr;
  PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
  Py_DECREF(code);
  return (PyObject*)frame;
}

PyObject* coro_get_running(PyObject* selfobj, void*) {
  return PyBool_FromLong(((CoroObject*)selfobj)->running);
}

PyObject* coro_get_await(PyObject* selfobj, void*) {
  auto* self = (CoroObject*)selfobj;
  if (self->frame && self->frame.promise().delegate) return Py_NewRef(self->frame.promise().delegate);
  Py_RETURN_NONE;
}

PyObject* coro_get_suspended(PyObject* selfobj, void*) {
  auto* self = (CoroObject*)selfobj;
  return PyBool_FromLong(self->frame && self->started && !self->running);
}

PyObject* coro_repr(PyObject* selfobj) {
  PyObject* name = qualname_of((CoroObject*)selfobj);
  if (!name) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<native coroutine %U at %p>", name, selfobj);
  Py_DECREF(name);
  return r;
}

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, "send(value) -> next yielded value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL,
     "throw(value) -> raise the exception at the current await."},
    {"close", (PyCFunction)coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside the body."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_frame", coro_get_frame, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_members, coro_members},
    {Py_am_await, (void*)coro_await},       {Py_am_send, (void*)coro_am_send},
    {Py_tp_iter, (void*)PyObject_SelfIter}, {Py_tp_iternext, (void*)coro_iternext},
    {Py_tp_methods, coro_methods},          {Py_tp_getset, coro_getset},
    {Py_tp_repr, (void*)coro_repr},         {Py_tp_finalize, (void*)coro_finalize},
    {Py_tp_traverse, (void*)coro_traverse}, {Py_tp_clear, (void*)coro_clear},
    {Py_tp_dealloc, (void*)coro_dealloc},   {0, nullptr},
};

PyType_Spec coro_spec = {
    "quorvane.native_coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

}  // namespace

// ---- names from the bound functions ----------------------------------------------------

struct NamedFunction {
  vectorcallfunc call;  // the function's own vectorcall
  PyObject* qualname;   // its __qualname__ (owned; kept for the life of the process)
};

// Keyed by the function object; its entries are never removed (bound functions live as
// long as their module). Touched only with the GIL held.
std::unordered_map<PyObject*, NamedFunction>* g_named = nullptr;

PyObject* naming_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  NamedFunction fn = g_named->at(callable);
  PyObject* r = fn.call(callable, args, nargsf, kwnames);
  if (r && Py_TYPE(r) == g_coro_type) {
    auto* coro = (CoroObject*)r;
    if (!coro->name && !coro->qualname) coro->qualname = Py_NewRef(fn.qualname);
  }
  return r;
}

bool is_bound_function(PyObject* obj) {
  const char* tp = Py_TYPE(obj)->tp_name;
  return std::strcmp(tp, "nanobind.nb_func") == 0 || std::strcmp(tp, "nanobind.nb_method") == 0;
}

void name_function(PyObject* fn) {
  PyTypeObject* tp = Py_TYPE(fn);
  if (!(tp->tp_flags & Py_TPFLAGS_HAVE_VECTORCALL) || tp->tp_vectorcall_offset <= 0) return;
  auto* slot = reinterpret_cast<vectorcallfunc*>(reinterpret_cast<char*>(fn) + tp->tp_vectorcall_offset);
  if (!*slot || *slot == naming_vectorcall) return;
  PyObject* qualname = PyObject_GetAttrString(fn, "__qualname__");
  if (!qualname) throw nb::python_error();
  if (!g_named) g_named = new std::unordered_map<PyObject*, NamedFunction>();
  g_named->emplace(fn, NamedFunction{*slot, qualname});
  Py_INCREF(fn);  // the entry refers to it for good
  *slot = naming_vectorcall;
}

void name_in_dict(PyObject* dict, int depth) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  std::vector<PyObject*> types;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (is_bound_function(value)) name_function(value);
    else if (depth == 0 && PyType_Check(value)) types.push_back(value);
  }
  for (PyObject* t : types) name_in_dict(((PyTypeObject*)t)->tp_dict, depth + 1);
}

// ---- frames ---------------------------------------------------------------------------

namespace {
/// The frame last allocated on this thread; its promise is constructed right after.
thread_local const char* t_new_frame = nullptr;
thread_local size_t t_new_frame_size = 0;
}  // namespace

void* detail::CoroPromise::operator new(size_t size) {
  void* frame = ::operator new(size);
  t_new_frame = static_cast<const char*>(frame);
  t_new_frame_size = size;
  return frame;
}

void detail::CoroPromise::operator delete(void* frame, size_t size) noexcept {
  ::operator delete(frame, size);
}

namespace {
/// Whether `at` lies in the `size` bytes from `begin`. The addresses are compared as numbers:
/// `<` on pointers into different objects (a reference elsewhere and the frame) is unspecified.
bool lies_in(const void* at, const char* begin, size_t size) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(at), first = reinterpret_cast<std::uintptr_t>(begin);
  return begin && address >= first && address - first < size;
}
}  // namespace

void detail::CoroPromise::find_frame() noexcept {
  // The promise lives in its frame: a frame it does not lie in is another's (or none was
  // allocated, as when the compiler elides the allocation), and no local is then visited.
  if (lies_in(this, t_new_frame, t_new_frame_size)) {
    frame_begin = t_new_frame;
    frame_size = t_new_frame_size;
  }
  t_new_frame = nullptr;
}

const nb::handle* detail::CoroPromise::frame_local(const nb::object& obj) const noexcept {
  if (!lies_in(&obj, frame_begin, frame_size)) return nullptr;
  // A parameter lies in the frame too, and coro_traverse visits every parameter already. Handing
  // it back would have the collector visit that one reference twice while the body waits on it.
  // The collector takes each object's reference count and subtracts one per visit from a tracked
  // object, leaving the references from outside; a second visit of one reference takes off one
  // too many, and an object still referenced from outside could be taken for garbage and
  // cleared.
  for (const nb::handle* h : params)
    if (h == &obj) return nullptr;
  return &obj;
}

// ---- awaiter ------------------------------------------------------------------------

bool detail::PyAwaiter::await_suspend(std::coroutine_handle<>) noexcept {
  PyObject* it = awaitable_iter(awaitable.ptr());
  awaitable.reset();
  if (!it) {
    stash_error(*promise);
    return false;  // resume at once with the error
  }
  Py_XSETREF(promise->delegate, it);
  promise->awaited = held;  // until the body resumes: the local is the frame's reference
  return true;
}

nb::object detail::PyAwaiter::await_resume() {
  promise->awaited = nullptr;
  if (PyObject* exc = std::exchange(promise->resume_exc, nullptr)) {
    PyErr_SetRaisedException(exc);
    throw nb::python_error();
  }
  PyObject* value = std::exchange(promise->resume_value, nullptr);
  return value ? nb::steal(value) : nb::none();
}

// ---- public helpers -----------------------------------------------------------------

[[noreturn]] void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw nb::python_error();
}

[[noreturn]] void raise_object(nb::handle exc) {
  PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
  throw nb::python_error();
}

bool is_awaitable(nb::handle value) {
  PyTypeObject* tp = Py_TYPE(value.ptr());
  return (tp->tp_as_async && tp->tp_as_async->am_await) || is_iterable_coroutine(value.ptr());
}

PyTypeObject* coroutine_type() {
  if (g_coro_type) return g_coro_type;
  PyObject* type = PyType_FromSpec(&coro_spec);
  if (!type) throw nb::python_error();
  // asyncio accepts anything registered as collections.abc.Coroutine.
  PyObject* abc = PyImport_ImportModule("collections.abc");
  PyObject* coroutine_abc = abc ? PyObject_GetAttrString(abc, "Coroutine") : nullptr;
  PyObject* reg = coroutine_abc ? PyObject_CallMethod(coroutine_abc, "register", "O", type) : nullptr;
  Py_XDECREF(abc);
  Py_XDECREF(coroutine_abc);
  if (!reg) {
    Py_DECREF(type);
    throw nb::python_error();
  }
  Py_DECREF(reg);
  g_coro_type = (PyTypeObject*)type;  // kept for the life of the process
  return g_coro_type;
}

void name_coroutines(nb::handle scope) {
  coroutine_type();
  if (PyType_Check(scope.ptr())) {
    name_in_dict(((PyTypeObject*)scope.ptr())->tp_dict, 1);
  } else {
    PyObject* dict = PyModule_GetDict(scope.ptr());  // borrowed
    if (!dict) throw nb::python_error();
    name_in_dict(dict, 0);
  }
}

nb::object to_python(Coro&& coro) {
  PyTypeObject* tp = coroutine_type();
  Handle frame = coro.release();
  if (!frame) raise(PyExc_RuntimeError, "empty coroutine");
  auto* self = PyObject_GC_New(CoroObject, tp);
  if (!self) {
    frame.destroy();
    throw nb::python_error();
  }
  self->frame = frame;
  self->name = frame.promise().name;
  self->qualname = nullptr;
  self->weakreflist = nullptr;
  self->started = false;
  self->running = false;
  PyObject_GC_Track((PyObject*)self);
  return nb::steal((PyObject*)self);
}

}  // namespace qv::py
