// The recursive file watch on the host's event loop: a reader on the inotify descriptor while
// nothing is pending, a poll timer while a batch gathers, no thread. `awatch()` starts the
// watch; iterating it yields debounced batches, each a set of (Change, path text).
//
// Reading: while nothing happens the reader waits on the descriptor, so an idle watch costs no
// wake-up. Once events come, the reader is set aside and a poll timer reads the queue every
// min(step, 25 ms) until a poll finds nothing: wake-ups per second stay bounded however fast
// changes come, and the kernel queue cannot fill between two reads in practice.
// Debounce: a batch opens with its first change and is ready once `step` passes without a
// change, or once `debounce` has passed since it opened. A ready batch waits for its consumer;
// changes that arrive meanwhile join it.
#include "core/tree_watch.hpp"
#include "py/errors.hpp"
#include "py/event_loop.hpp"
#include "watcher.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace qv::watcher {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMaxPoll = 0.025;

struct WatchState : py::LoopListener {
  WatchState(std::string root, bool recursive) : tree(std::move(root), recursive) {}

  core::TreeWatch tree;
  double debounce_s = 0.5;
  double step_s = 0.1;
  // Owned references, touched only with the GIL held; visited by the iterator's traverse.
  PyObject* waiter = nullptr;  ///< Future the pending __anext__ sleeps on
  PyObject* timer = nullptr;   ///< the poll timer's handle while armed
  /// The loop the watch runs on (none until the first __anext__), and the process the watch
  /// was made in or last followed a fork into.
  py::LoopBinding binding;
  bool reader_on = false;  ///< the reader is registered on `engine`
  bool busy = false;       ///< an __anext__ is running
  std::uint64_t consumer = 0;  ///< which __anext__ owns `busy` and `waiter`
  bool closed = false;
  bool ready = false;
  bool gathering = false;  ///< a batch is open and not yet ready
  Clock::time_point opened;
  Clock::time_point last_change;
  std::optional<core::WatchStatus> error;

  void on_engine_gone(const py::LoopEngine& gone) override {
    // A watch that moved to another loop keeps that loop's reader, timer and waiter.
    if (binding.engine().get() != &gone) return;
    on_loop_gone();
  }

  /// A closed loop runs nothing more: the watch lets go of it now (its reader and poll timer)
  /// rather than when it is collected, and the next __anext__ attaches anew. A consumer waiting
  /// there keeps its future until the next consumer takes its place.
  void on_loop_closed(const py::LoopEngine& closed) override {
    if (binding.engine().get() != &closed) return;
    reader_on = false;
    binding.unbind();
    Py_CLEAR(timer);
  }

  void on_loop_gone() override {
    reader_on = false;
    binding.unbind();
    Py_CLEAR(timer);
    Py_CLEAR(waiter);
  }
};

using StatePtr = std::shared_ptr<WatchState>;

struct FileWatchObject {
  PyObject_HEAD StatePtr* state;
};

PyTypeObject* g_watch_type = nullptr;

StatePtr state_of(nb::handle self) {
  return *((FileWatchObject*)self.ptr())->state;
}

double seconds_since(Clock::time_point t, Clock::time_point now) {
  return std::chrono::duration<double>(now - t).count();
}

void wake(WatchState& s) {
  if (s.waiter) py::settle_future(s.waiter, nb::none(), false);
}

void cancel_timer(WatchState& s) {
  if (!s.timer) return;
  nb::object t = nb::steal(std::exchange(s.timer, nullptr));
  if (!s.binding.forked()) t.attr("cancel")();
}

std::shared_ptr<py::LoopEngine> live_engine(const WatchState& s) {
  if (!s.binding.alive()) return nullptr;
  return s.binding.engine();
}

bool drain(const StatePtr& s);
void on_tick(const StatePtr& s);

void reader_off(WatchState& s) {
  if (!s.reader_on) return;
  s.reader_on = false;
  if (auto engine = live_engine(s); engine && s.tree.fd() >= 0) engine->remove_reader(s.tree.fd());
}

void reader_on(const StatePtr& s) {
  if (s->reader_on || s->closed || s->tree.fd() < 0) return;
  auto engine = live_engine(*s);
  if (!engine) return;
  std::weak_ptr<WatchState> weak = s;
  engine->add_reader(s->tree.fd(), [weak] {
    if (auto st = weak.lock()) drain(st);
  });
  s->reader_on = true;
}

void arm_timer(const StatePtr& s, double delay) {
  if (s->timer || s->closed) return;
  auto engine = live_engine(*s);
  if (!engine) return;
  std::weak_ptr<WatchState> weak = s;
  s->timer = engine
                 ->call_later(std::max(delay, 0.0),
                              [weak] {
                                if (auto st = weak.lock()) on_tick(st);
                              })
                 .release()
                 .ptr();
}

double poll_interval(const WatchState& s) {
  return std::min(s.step_s, kMaxPoll);
}

/// Reads what the kernel queued and keeps the batch timing up to date; true when it found
/// events. While events come, reading moves from the reader to the poll timer. Never raises for
/// the watch's own failures: they are kept for the consumer.
bool drain(const StatePtr& s) {
  if (s->closed || s->tree.closed()) return false;
  std::uint64_t before = s->tree.event_count();
  core::WatchStatus st = s->tree.read_events();
  if (!st.ok() && !s->error) s->error = std::move(st);
  if (s->error || s->tree.root_gone()) {
    reader_off(*s);
    cancel_timer(*s);
    wake(*s);
    return false;
  }
  if (s->tree.event_count() == before) return false;
  if (s->tree.touched() == 0) return true;
  Clock::time_point now = Clock::now();
  s->last_change = now;
  if (!s->gathering && !s->ready) {
    s->gathering = true;
    s->opened = now;
  }
  reader_off(*s);
  arm_timer(s, poll_interval(*s));
  return true;
}

void on_tick(const StatePtr& s) {
  Py_CLEAR(s->timer);
  if (s->closed) return;
  bool fresh = drain(s);
  if (s->closed || s->error || s->tree.root_gone()) return;
  if (s->gathering) {
    Clock::time_point now = Clock::now();
    double quiet = seconds_since(s->last_change, now);
    double open_for = seconds_since(s->opened, now);
    if (quiet < s->step_s && open_for < s->debounce_s) {
      arm_timer(s, std::min({poll_interval(*s), s->step_s - quiet, s->debounce_s - open_for}));
      return;
    }
    s->gathering = false;
    s->ready = true;
    wake(*s);
  }
  // Keep polling while events still come; back to the reader once a poll finds none.
  if (fresh)
    arm_timer(s, poll_interval(*s));
  else
    reader_on(s);
}

/// After a fork the descriptor is shared with the parent: start a watch of our own.
void follow_fork(const StatePtr& s) {
  if (!s->binding.forked()) return;
  s->binding = py::LoopBinding();
  s->reader_on = false;
  Py_CLEAR(s->timer);
  Py_CLEAR(s->waiter);
  s->gathering = false;
  core::WatchStatus st = s->tree.reopen();
  if (!st.ok() && !s->error) s->error = std::move(st);
  if (s->tree.touched()) s->ready = true;  // the rescan saw everything there is to see
}

/// Moves the watch to the running loop (the first time, or when the loop is a new one).
void attach(const StatePtr& s) {
  auto engine = py::LoopEngine::current();
  if (s->binding.is(engine)) return;
  reader_off(*s);
  cancel_timer(*s);
  s->binding = py::LoopBinding(engine);
  engine->add_listener(s);
  if (s->gathering)
    arm_timer(s, poll_interval(*s));
  else
    reader_on(s);
}

/// Removes the reader and the timer, wakes a waiting consumer and frees the descriptor.
void close_state(WatchState& s) {
  if (s.closed) return;
  s.closed = true;
  bool same_process = !s.binding.forked();
  if (same_process) {
    reader_off(s);
    cancel_timer(s);
    if (s.waiter && live_engine(s)) wake(s);
  }
  s.reader_on = false;
  Py_CLEAR(s.timer);
  s.tree.close();
}

[[noreturn]] void raise_watch_error(const core::WatchStatus& st) {
  // The message names a path as raw bytes: decode it as the file system's names are decoded,
  // so a name that is not UTF-8 keeps its bytes (as surrogates) instead of failing the raise.
  nb::object message =
      nb::steal(PyUnicode_DecodeFSDefaultAndSize(st.message.data(), (Py_ssize_t)st.message.size()));
  if (!message.is_valid()) throw nb::python_error();
  nb::object args = nb::make_tuple(st.code, message);
  PyErr_SetObject(PyExc_OSError, args.ptr());
  throw nb::python_error();
}

/// The batch as a set of (Change member, path text); the enum is the module's current one.
nb::object batch_to_set(std::vector<core::PathChange>&& batch) {
  nb::object change = g_module.attr("Change");
  nb::object kinds[] = {change.attr("added"), change.attr("modified"), change.attr("deleted")};
  nb::object out = nb::steal(PySet_New(nullptr));
  if (!out.is_valid()) throw nb::python_error();
  for (auto& c : batch) {
    nb::object path = nb::steal(PyUnicode_DecodeFSDefaultAndSize(c.path.data(), (Py_ssize_t)c.path.size()));
    if (!path.is_valid()) throw nb::python_error();
    nb::object pair = nb::make_tuple(kinds[static_cast<int>(c.kind) - 1], path);
    if (PySet_Add(out.ptr(), pair.ptr()) < 0) throw nb::python_error();
  }
  return out;
}

struct BusyGuard {
  StatePtr s;
  std::uint64_t id;
  explicit BusyGuard(StatePtr st) : s(std::move(st)), id(++s->consumer) { s->busy = true; }
  ~BusyGuard() {
    if (s->consumer != id) return;  // a later consumer took over
    s->busy = false;
    Py_CLEAR(s->waiter);
  }
};

/// A consumer that waits on a loop that is closed or gone can never resume: a new one may
/// take its place.
bool consumer_stranded(const WatchState& s) {
  return !live_engine(s);
}

Coro watch_anext(nb::object self) {
  StatePtr s = state_of(self);
  follow_fork(s);  // first: a consumer of the parent's never resumes here
  if (s->busy && !consumer_stranded(*s))
    py::raise(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
  Py_CLEAR(s->waiter);
  BusyGuard guard(s);
  for (;;) {
    if (s->closed) py::raise(PyExc_StopAsyncIteration, "");
    follow_fork(s);
    if (!s->error) attach(s);
    drain(s);
    if (s->error) {
      core::WatchStatus st = std::move(*s->error);
      s->error.reset();
      close_state(*s);
      raise_watch_error(st);
    }
    bool gone = s->tree.root_gone();
    if (s->ready || gone) {
      s->ready = false;
      std::vector<core::PathChange> batch = s->tree.take_batch();
      if (!batch.empty()) co_return batch_to_set(std::move(batch));
      if (gone) {
        close_state(*s);
        py::raise(PyExc_StopAsyncIteration, "");
      }
    }
    // The future lives in the state only (seen by the collector through this iterator), so a
    // consumer stranded on a closed loop can be collected with its task.
    Py_XSETREF(s->waiter, s->binding.engine()->create_future().release().ptr());
    co_await nb::handle(s->waiter);
    Py_CLEAR(s->waiter);
  }
}

Coro watch_aclose(nb::object self) {
  close_state(*state_of(self));
  co_return nb::none();
}

// ---- type slots ---------------------------------------------------------------------

PyObject* fw_aiter(PyObject* self) {
  return Py_NewRef(self);
}

PyObject* fw_anext(PyObject* self) {
  try {
    return py::to_python(watch_anext(nb::borrow(self)).named("FileWatch.__anext__")).release().ptr();
  } catch (...) {
    py::set_python_error_from_current();
  }
  return nullptr;
}

PyObject* fw_aclose(PyObject* self, PyObject*) {
  try {
    return py::to_python(watch_aclose(nb::borrow(self)).named("FileWatch.aclose")).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  }
  return nullptr;
}

PyObject* fw_close(PyObject* self, PyObject*) {
  try {
    close_state(*state_of(self));
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* fw_get_closed(PyObject* self, void*) {
  return PyBool_FromLong(state_of(self)->closed);
}

PyObject* fw_get_fd(PyObject* self, void*) {
  return PyLong_FromLong(state_of(self)->tree.fd());
}

PyObject* fw_repr(PyObject* self) {
  StatePtr s = state_of(self);
  return PyUnicode_FromFormat("<FileWatch %s, %zu directories%s>", s->closed ? "closed" : "open",
                              s->tree.watch_count(), s->tree.root_gone() ? ", root gone" : "");
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

int fw_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* obj = (FileWatchObject*)self;
  if (obj->state && *obj->state) {
    Py_VISIT((*obj->state)->waiter);
    Py_VISIT((*obj->state)->timer);
  }
  return 0;
}

int fw_clear(PyObject* self) {
  auto* obj = (FileWatchObject*)self;
  if (obj->state && *obj->state) {
    Py_CLEAR((*obj->state)->waiter);
    Py_CLEAR((*obj->state)->timer);
  }
  return 0;
}

void fw_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* obj = (FileWatchObject*)self;
  if (obj->state) {
    PyObject* saved = PyErr_GetRaisedException();
    try {
      if (interpreter_finalizing())
        (*obj->state)->tree.close();  // the loop may be half torn down: only free the descriptor
      else
        close_state(**obj->state);
    } catch (nb::python_error& e) {
      e.restore();
      PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
    // Drop the Python references now, with the GIL held; the state may outlive us briefly
    // in a loop callback that already locked it.
    Py_CLEAR((*obj->state)->waiter);
    Py_CLEAR((*obj->state)->timer);
    delete obj->state;
    obj->state = nullptr;
  }
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef fw_methods[] = {
    {"aclose", (PyCFunction)fw_aclose, METH_NOARGS, "Stop watching and free the descriptor (coroutine)."},
    {"close", (PyCFunction)fw_close, METH_NOARGS, "Stop watching and free the descriptor now."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fw_getset[] = {
    {"closed", fw_get_closed, nullptr, "True once the watch is closed or its stream ended.", nullptr},
    {"fileno", fw_get_fd, nullptr, "The inotify descriptor, -1 once closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fw_slots[] = {
    {Py_am_aiter, (void*)fw_aiter},       {Py_am_anext, (void*)fw_anext},
    {Py_tp_methods, fw_methods},          {Py_tp_getset, fw_getset},
    {Py_tp_repr, (void*)fw_repr},         {Py_tp_traverse, (void*)fw_traverse},
    {Py_tp_clear, (void*)fw_clear},       {Py_tp_dealloc, (void*)fw_dealloc},
    {0, nullptr},
};

PyType_Spec fw_spec = {
    "quorvane.watcher.FileWatch",
    sizeof(FileWatchObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    fw_slots,
};

double milliseconds(nb::handle value, const char* name) {
  double ms = PyFloat_AsDouble(value.ptr());
  if (ms == -1.0 && PyErr_Occurred()) throw nb::python_error();
  if (!(ms >= 0)) throw nb::value_error((std::string(name) + " must be a non-negative number of milliseconds").c_str());
  return ms / 1000.0;
}

}  // namespace

void register_file_watch(nb::module_& m) {
  nb::object enum_mod = py::py_import("enum");
  nb::list members;
  members.append(nb::make_tuple("added", 1));
  members.append(nb::make_tuple("modified", 2));
  members.append(nb::make_tuple("deleted", 3));
  nb::object change = enum_mod.attr("IntEnum")("Change", members, nb::arg("module") = "quorvane.watcher");
  change.attr("__doc__") = "Kind of a file change: added, modified or deleted.";
  m.attr("Change") = change;
  g_watch_type = (PyTypeObject*)PyType_FromModuleAndSpec(m.ptr(), &fw_spec, nullptr);
  if (!g_watch_type) throw nb::python_error();
  m.attr("FileWatch") = nb::handle((PyObject*)g_watch_type);
}

nb::object awatch(nb::object path, nb::object debounce, nb::object step, nb::object recursive) {
  double debounce_s = milliseconds(debounce, "debounce");
  double step_s = milliseconds(step, "step");
  nb::object raw = nb::steal(PyOS_FSPath(path.ptr()));
  if (!raw.is_valid()) throw nb::python_error();
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(raw.ptr(), &encoded)) throw nb::python_error();
  nb::object bytes = nb::steal(encoded);
  std::string root(PyBytes_AS_STRING(encoded), (size_t)PyBytes_GET_SIZE(encoded));

  auto state = std::make_shared<WatchState>(std::move(root), py::py_truthy(recursive));
  state->debounce_s = debounce_s;
  state->step_s = step_s;
  core::WatchStatus st = state->tree.start();
  if (!st.ok()) raise_watch_error(st);

  auto* obj = PyObject_GC_New(FileWatchObject, g_watch_type);
  if (!obj) throw nb::python_error();
  obj->state = new StatePtr(std::move(state));
  PyObject_GC_Track((PyObject*)obj);
  return nb::steal((PyObject*)obj);
}

void close_if_file_watch(nb::handle iterator) noexcept {
  if (!iterator.is_valid() || Py_TYPE(iterator.ptr()) != g_watch_type) return;
  try {
    close_state(*state_of(iterator));
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(iterator);
  }
}

}  // namespace qv::watcher
