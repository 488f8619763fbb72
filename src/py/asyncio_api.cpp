// The asyncio calls native code makes, looked up on the asyncio module, and C++ callables as loop
// callbacks. Needs the GIL; holds only look-ups kept for the process.
#include "py/asyncio_api.hpp"

#include "py/errors.hpp"

namespace qv::py {

namespace {

// Gives C++ code the asyncio operations it needs and wraps C++ callables as Python ones. Internal
// look-ups return null with the Python error set, and the public functions turn that into
// nb::python_error. CancelledError and the running-loop getters are kept after first use, while
// sleep and current_task are looked up at each call, so only those two follow a later replacement
// on the module. The future helpers at the end check done() first and, where declared noexcept,
// drop Python errors.
PyObject* g_asyncio = nullptr;           // the asyncio module
PyObject* g_cancelled_error = nullptr;   // asyncio.CancelledError
PyObject* g_get_running_loop = nullptr;  // asyncio.get_running_loop

// Returns a borrowed reference. A failed import leaves the pointer null, so the next call tries
// again.
PyObject* asyncio_module() {
  if (!g_asyncio) g_asyncio = PyImport_ImportModule("asyncio");
  return g_asyncio;
}

// Returns a new reference that the caller must release or keep.
PyObject* lookup_asyncio(const char* name) {
  PyObject* mod = asyncio_module();
  if (!mod) return nullptr;
  return PyObject_GetAttrString(mod, name);
}

// A null `arg` means a call without arguments, not a call with None.
nb::object call_asyncio(const char* name, PyObject* arg) {
  PyObject* fn = lookup_asyncio(name);
  if (!fn) throw nb::python_error();
  PyObject* r = arg ? PyObject_CallOneArg(fn, arg) : PyObject_CallNoArgs(fn);
  Py_DECREF(fn);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// ---- native callback type -----------------------------------------------------------

struct CallbackObject {
  PyObject_HEAD std::function<void()>* fn;
};

PyTypeObject* g_callback_type = nullptr;

// An exception must not unwind through the interpreter's C frames, so whatever `fn` throws becomes
// the Python error of this call.
PyObject* callback_call(PyObject* selfobj, PyObject*, PyObject*) {
  auto* self = (CallbackObject*)selfobj;
  try {
    (*self->fn)();
  } catch (...) {
    set_python_error_from_current();
    return nullptr;
  }
  Py_RETURN_NONE;
}

void callback_dealloc(PyObject* selfobj) {
  auto* self = (CallbackObject*)selfobj;
  delete self->fn;
  PyTypeObject* tp = Py_TYPE(selfobj);
  tp->tp_free(selfobj);
  Py_DECREF(tp);
}

PyType_Slot callback_slots[] = {
    {Py_tp_call, (void*)callback_call},
    {Py_tp_dealloc, (void*)callback_dealloc},
    {0, nullptr},
};

// Without GC support the collector cannot see what the callable captures: a reference cycle
// through a capture lasts until something else breaks it.
PyType_Spec callback_spec = {
    "quorvane.native_callback",
    sizeof(CallbackObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    callback_slots,
};

}  // namespace

// The handle is borrowed; the global keeps the type alive.
nb::handle cancelled_error_type() {
  if (!g_cancelled_error) {
    g_cancelled_error = lookup_asyncio("CancelledError");
    if (!g_cancelled_error) throw nb::python_error();
  }
  return g_cancelled_error;
}

// Subclasses of CancelledError match as well.
bool is_cancelled(const nb::python_error& e) {
  return e.matches(cancelled_error_type());
}

nb::object running_loop() {
  if (!g_get_running_loop) {
    g_get_running_loop = lookup_asyncio("get_running_loop");
    if (!g_get_running_loop) throw nb::python_error();
  }
  PyObject* loop = PyObject_CallNoArgs(g_get_running_loop);
  if (!loop) throw nb::python_error();
  return nb::steal(loop);
}

// Asks the loop rather than building asyncio.Future, so a loop with its own future class supplies
// that one.
nb::object create_future() {
  nb::object loop = running_loop();
  return loop.attr("create_future")();
}

nb::object create_task(nb::handle coro) {
  nb::object loop = running_loop();
  return loop.attr("create_task")(coro);
}

// Returns the awaitable; no time passes until it is awaited.
nb::object sleep(nb::handle seconds) {
  return call_asyncio("sleep", seconds.ptr());
}

nb::object sleep(double seconds) {
  nb::object s = nb::steal(PyFloat_FromDouble(seconds));
  return sleep(s);
}

nb::object current_task() {
  return call_asyncio("current_task", nullptr);
}

// The count falls again with uncancel(): after two cancel() calls and one uncancel() it is 1.
long cancel_requests(nb::handle asyncio_module) {
  nb::object task = asyncio_module.attr("current_task")();
  if (task.is_none()) return 0;
  return nb::cast<long>(task.attr("cancelling")());
}

nb::object make_callback(std::function<void()> fn) {
  if (!g_callback_type) {
    g_callback_type = (PyTypeObject*)PyType_FromSpec(&callback_spec);
    if (!g_callback_type) throw nb::python_error();
  }
  auto* self = PyObject_New(CallbackObject, g_callback_type);
  if (!self) throw nb::python_error();
  self->fn = new std::function<void()>(std::move(fn));
  return nb::steal((PyObject*)self);
}

// Outside a loop this gives None where running_loop() throws.
nb::object running_loop_or_none() {
  static PyObject* get = nullptr;
  if (!get) {
    nb::object fn = nb::module_::import_("asyncio").attr("_get_running_loop");
    get = fn.release().ptr();
  }
  PyObject* loop = PyObject_CallNoArgs(get);
  if (!loop) throw nb::python_error();
  return nb::steal(loop);
}

// ---- futures -----------------------------------------------------------------------------

namespace {

// Fills `slot` on first use and keeps the string for the process, so repeated method calls build
// no new name. The result is borrowed.
PyObject* interned(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  if (!slot) throw nb::python_error();
  return slot;
}

PyObject* g_done = nullptr;
PyObject* g_set_result = nullptr;
PyObject* g_set_exception = nullptr;

}  // namespace

bool future_done(nb::handle fut) {
  PyObject* r = PyObject_CallMethodNoArgs(fut.ptr(), interned(g_done, "done"));
  if (!r) throw nb::python_error();
  // Only the True object counts: another truthy result would read as not done.
  bool done = r == Py_True;
  Py_DECREF(r);
  return done;
}

// With `is_error`, `value` must be something set_exception accepts.
void settle_future(nb::handle fut, nb::handle value, bool is_error) noexcept {
  try {
    // The waiter may have been cancelled before the result arrived; setting a result on a done
    // future would raise InvalidStateError.
    if (future_done(fut)) return;
    PyObject* name = is_error ? interned(g_set_exception, "set_exception") : interned(g_set_result, "set_result");
    PyObject* r = PyObject_CallMethodOneArg(fut.ptr(), name, value.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
  } catch (nb::python_error&) {
  }
}

void cancel_future(nb::handle fut) noexcept {
  try {
    if (!future_done(fut)) fut.attr("cancel")();
  } catch (nb::python_error&) {
  }
}

void discard_future(nb::handle fut) noexcept {
  try {
    // Three cases: a pending future is cancelled; one that is done but not cancelled has
    // exception() called, which stops asyncio from logging its error as never retrieved; a
    // cancelled one is left alone, because exception() would raise CancelledError there.
    if (!future_done(fut))
      fut.attr("cancel")();
    else if (!nb::cast<bool>(fut.attr("cancelled")()))
      fut.attr("exception")();
  } catch (nb::python_error&) {
  }
}

}  // namespace qv::py
