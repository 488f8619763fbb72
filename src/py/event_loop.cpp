// Per-loop engine: weak map keyed by the loop, hook table, fork reset. No threads.
#include "py/event_loop.hpp"

#include "core/fork_guard.hpp"
#include "py/coro.hpp"
#include "py/errors.hpp"

#include <algorithm>
#include <unordered_map>

namespace qv::py {

namespace {

// ---- weak map of engines ------------------------------------------------------------

// Keyed by the loop's address; an entry is removed by the loop's weakref callback before
// the address can be reused. Touched only with the GIL held.
std::unordered_map<PyObject*, std::shared_ptr<LoopEngine>>* g_engines = nullptr;
PyObject* g_last_loop = nullptr;  // borrowed: fast path for the common single loop
std::shared_ptr<LoopEngine>* g_last_engine = nullptr;
uint64_t g_engines_generation = 0;  // the fork generation the map's engines were made in
PyObject* g_gone_callback = nullptr;

void forget_engines() {
  g_last_loop = nullptr;
  if (g_last_engine) g_last_engine->reset();
  if (g_engines) g_engines->clear();
}

/// A forked child starts with no engines: the parent's loops (copied into the child) are not
/// this process's to drive, and their engines' listeners hold the parent's sockets.
void forget_engines_after_fork() {
  uint64_t now = core::fork_generation();
  if (g_engines_generation == now) return;
  g_engines_generation = now;
  forget_engines();
}

PyObject* on_loop_collected(PyObject*, PyObject* weakref) {
  if (!g_engines) Py_RETURN_NONE;
  forget_engines_after_fork();  // a parent's loop collected in a child concerns no listener here
  std::shared_ptr<LoopEngine> gone;
  for (auto it = g_engines->begin(); it != g_engines->end(); ++it) {
    if (it->second->weakref() == weakref) {
      gone = it->second;
      if (g_last_loop == it->first) {
        g_last_loop = nullptr;
        g_last_engine->reset();
      }
      g_engines->erase(it);
      break;
    }
  }
  if (gone) gone->loop_gone();
  Py_RETURN_NONE;
}

PyMethodDef gone_def = {"_quorvane_loop_gone", (PyCFunction)on_loop_collected, METH_O, nullptr};

void init_once() {
  if (g_engines) return;
  g_engines = new std::unordered_map<PyObject*, std::shared_ptr<LoopEngine>>();
  g_last_engine = new std::shared_ptr<LoopEngine>();
  g_gone_callback = PyCFunction_New(&gone_def, nullptr);
  if (!g_gone_callback) throw nb::python_error();
}


/// The object a weak reference points to (borrowed), or null when there is none.
PyObject* live_object(PyObject* ref) {
  if (!ref) return nullptr;
  PyObject* obj = PyWeakref_GetObject(ref);
  return obj == Py_None ? nullptr : obj;
}

/// The set `ref` points to, or a new one that `ref` then points to.
nb::object live_set(PyObject*& ref) {
  if (PyObject* set = live_object(ref)) return nb::borrow(set);
  nb::object set = nb::steal(PySet_New(nullptr));
  if (!set.is_valid()) throw nb::python_error();
  PyObject* fresh = PyWeakref_NewRef(set.ptr(), nullptr);
  if (!fresh) throw nb::python_error();
  Py_XSETREF(ref, fresh);
  return set;
}

}  // namespace

std::shared_ptr<LoopEngine> LoopEngine::current() {
  init_once();
  forget_engines_after_fork();
  nb::object loop = running_loop();
  if (loop.ptr() == g_last_loop && *g_last_engine) return *g_last_engine;
  auto it = g_engines->find(loop.ptr());
  std::shared_ptr<LoopEngine> engine;
  if (it != g_engines->end()) {
    engine = it->second;
  } else {
    PyObject* ref = PyWeakref_NewRef(loop.ptr(), g_gone_callback);
    if (!ref) throw nb::python_error();
    engine = std::make_shared<LoopEngine>(ref);
    g_engines->emplace(loop.ptr(), engine);
  }
  g_last_loop = loop.ptr();
  *g_last_engine = engine;
  return engine;
}

uint64_t LoopEngine::fork_generation() { return core::fork_generation(); }

LoopEngine::LoopEngine(PyObject* loop_weakref) : loop_ref_(loop_weakref) {}

LoopEngine::~LoopEngine() {
  if (!Py_IsInitialized()) return;
  Py_XDECREF(loop_ref_);
  Py_XDECREF(held_ref_);
  Py_XDECREF(kept_ref_);
}

nb::object LoopEngine::loop() const {
  return nb::borrow(PyWeakref_GetObject(loop_ref_));
}

bool LoopEngine::usable() const {
  nb::object l = loop();
  if (l.is_none()) return false;
  return !nb::cast<bool>(l.attr("is_closed")());
}

void LoopEngine::add_reader(int fd, std::function<void()> cb) {
  loop().attr("add_reader")(fd, make_callback(std::move(cb)));
}

void LoopEngine::remove_reader(int fd) {
  nb::object l = loop();
  if (l.is_none() || nb::cast<bool>(l.attr("is_closed")())) return;
  l.attr("remove_reader")(fd);
}

void LoopEngine::add_writer(int fd, std::function<void()> cb) {
  loop().attr("add_writer")(fd, make_callback(std::move(cb)));
}

void LoopEngine::remove_writer(int fd) {
  nb::object l = loop();
  if (l.is_none() || nb::cast<bool>(l.attr("is_closed")())) return;
  l.attr("remove_writer")(fd);
}

nb::object LoopEngine::call_soon(std::function<void()> cb) {
  return loop().attr("call_soon")(make_callback(std::move(cb)));
}

nb::object LoopEngine::call_later(double delay, std::function<void()> cb) {
  return loop().attr("call_later")(delay, make_callback(std::move(cb)));
}

nb::object LoopEngine::create_future() {
  return loop().attr("create_future")();
}

void LoopEngine::add_listener(const std::shared_ptr<LoopListener>& l) {
  std::erase_if(listeners_, [](const std::weak_ptr<LoopListener>& w) { return w.expired(); });
  // Once each: a connection that connects again on the same loop is told of its close once.
  if (std::none_of(listeners_.begin(), listeners_.end(),
                   [&l](const std::weak_ptr<LoopListener>& w) { return w.lock() == l; }))
    listeners_.push_back(l);
  try {
    watch_for_close();
  } catch (nb::python_error&) {
    // A loop that refuses the timer: its listeners hear of it when it is collected instead.
  }
}

void LoopEngine::keep_until_done(nb::handle task) {
  nb::object kept = loop_set(kept_ref_);
  if (!kept.is_valid()) {  // a loop that refuses the close watch: held here instead
    if (!kept_fallback_.is_valid()) kept_fallback_ = nb::steal(PySet_New(nullptr));
    kept = kept_fallback_;
  }
  if (!kept.is_valid() || PySet_Add(kept.ptr(), task.ptr()) < 0) throw nb::python_error();
  task.attr("add_done_callback")(kept.attr("discard"));
}

nb::object LoopEngine::kept_tasks() const {
  nb::object copy = nb::steal(PySet_New(nullptr));
  if (!copy.is_valid()) throw nb::python_error();
  for (nb::handle kept : {nb::handle(live_object(kept_ref_)), nb::handle(kept_fallback_)}) {
    if (!kept.is_valid()) continue;
    for (nb::handle task : kept)
      if (PySet_Add(copy.ptr(), task.ptr()) < 0) throw nb::python_error();
  }
  return copy;
}

size_t LoopEngine::listener_count() const {
  return (size_t)std::count_if(listeners_.begin(), listeners_.end(),
                               [](const std::weak_ptr<LoopListener>& w) { return !w.expired(); });
}

size_t LoopEngine::held_count() const {
  PyObject* held = live_object(held_ref_);
  return held ? (size_t)PySet_GET_SIZE(held) : 0;
}

void LoopEngine::let_go_of_kept_tasks() noexcept {
  nb::object fallback = std::move(kept_fallback_);
  kept_fallback_.reset();
  nb::handle live = live_object(kept_ref_);
  nb::object kept = live.is_valid() ? nb::borrow(live) : nb::object();
  // asyncio's own flag, as run_until_complete sets it on a task it made: a task that can never
  // run again is not reported when it is collected.
  for (nb::handle set : {nb::handle(kept), nb::handle(fallback)}) {
    if (!set.is_valid()) continue;
    try {
      for (nb::handle task : set)
        if (!future_done(task) && PyObject_SetAttrString(task.ptr(), "_log_destroy_pending", Py_False) < 0)
          PyErr_Clear();
    } catch (nb::python_error&) {
    }
    PySet_Clear(set.ptr());
  }
}

nb::object LoopEngine::loop_set(PyObject* const& ref) {
  if (PyObject* set = live_object(ref)) return nb::borrow(set);
  if (close_watch_) return nb::object();  // the watch's sets went with a loop that closed
  try {
    watch_for_close();
  } catch (nb::python_error&) {
    return nb::object();
  }
  PyObject* set = live_object(ref);
  return set ? nb::borrow(set) : nb::object();
}

// ---- what the loop holds for its clients ------------------------------------------------------

LoopHeld::LoopHeld(LoopEngine& engine, nb::handle obj) {
  nb::object held = engine.loop_set(engine.held_ref_);
  if (held.is_valid()) {
    PyObject* ref = PyWeakref_NewRef(obj.ptr(), nullptr);
    PyObject* holder = ref ? PyWeakref_NewRef(held.ptr(), nullptr) : nullptr;
    if (holder && PySet_Add(held.ptr(), obj.ptr()) == 0) {
      ref_ = ref;
      holder_ = holder;
      return;
    }
    Py_XDECREF(ref);
    Py_XDECREF(holder);
    PyErr_Clear();  // an object without weak references: held strongly below
  }
  ref_ = Py_NewRef(obj.ptr());
  strong_ = true;
}

LoopHeld LoopHeld::weakly(nb::handle obj) {
  LoopHeld held;
  held.ref_ = PyWeakref_NewRef(obj.ptr(), nullptr);
  if (!held.ref_) {
    PyErr_Clear();
    held.ref_ = Py_NewRef(obj.ptr());
    held.strong_ = true;
  }
  return held;
}

LoopHeld::~LoopHeld() {
  if (ref_ && Py_IsInitialized()) reset();
}

nb::object LoopHeld::get() const {
  if (!ref_) return nb::object();
  if (strong_) return nb::borrow(ref_);
  PyObject* obj = live_object(ref_);
  return obj ? nb::borrow(obj) : nb::object();
}

void LoopHeld::reset() noexcept {
  PyObject* ref = std::exchange(ref_, nullptr);
  PyObject* holder = std::exchange(holder_, nullptr);
  if (!ref) return;
  // Runs in destructors, perhaps while an exception is being raised: keep it.
  PyObject* raised = PyErr_GetRaisedException();
  if (!strong_) {
    PyObject* obj = live_object(ref);
    PyObject* set = live_object(holder);
    if (obj && set && PySet_Discard(set, obj) < 0) PyErr_Clear();
  }
  strong_ = false;
  Py_DECREF(ref);
  Py_XDECREF(holder);
  PyErr_SetRaisedException(raised);
}

// ---- the close watch -------------------------------------------------------------------------

/// Far enough never to come; should it come, the watch is scheduled again.
constexpr double kCloseWatchDelay = 1e9;

/// Held by the close watch's timer callback only: it ends when the loop lets go of that handle
/// (on close(), or after running it).
struct CloseWatch {
  std::weak_ptr<LoopEngine> engine;
  uint64_t id;
  ~CloseWatch() {
    if (auto e = engine.lock()) e->close_watch_ended(id);
  }
};

void LoopEngine::watch_for_close() {
  if (close_watch_) return;
  nb::object held = live_set(held_ref_);
  nb::object kept = live_set(kept_ref_);
  uint64_t id = ++close_watches_made_;
  auto watch = std::make_shared<CloseWatch>();
  watch->engine = weak_from_this();
  watch->id = id;
  nb::object callback = make_callback([watch]() {
    auto e = watch->engine.lock();
    if (!e || e->close_watch_ != watch->id) return;
    e->close_watch_ = 0;
    try {
      e->watch_for_close();  // the handle that runs this still carries the sets
    } catch (nb::python_error&) {
    }
  });
  // The handle's arguments are the sets: the loop owns them (the callback ignores them).
  loop().attr("call_later")(kCloseWatchDelay, callback, held, kept);
  close_watch_ = id;
}

void LoopEngine::close_watch_ended(uint64_t id) noexcept {
  if (id != close_watch_ || !Py_IsInitialized()) return;
  close_watch_ = 0;
  // Runs where the loop drops its handles, perhaps while an exception is being raised: keep it.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  try {
    if (!usable()) {
      let_go_of_kept_tasks();
      auto listeners = listeners_;  // listeners run Python, which may add more
      for (auto& w : listeners)
        if (auto l = w.lock()) l->on_loop_closed(*this);
    }
  } catch (...) {
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

void LoopEngine::loop_gone() {
  let_go_of_kept_tasks();
  auto listeners = std::move(listeners_);
  listeners_.clear();
  for (auto& w : listeners)
    if (auto l = w.lock()) l->on_engine_gone(*this);
}

// ---- loop bindings -------------------------------------------------------------------------

bool LoopBinding::alive() const {
  if (!engine_ || forked()) return false;
  try {
    return engine_->usable();
  } catch (nb::python_error&) {
    return false;
  }
}

bool LoopBinding::running() const {
  if (!alive()) return false;
  try {
    return nb::cast<bool>(engine_->loop().attr("is_running")());
  } catch (nb::python_error&) {
    return false;
  }
}

bool LoopBinding::on_own_thread() const {
  if (!engine_ || forked()) return false;
  try {
    return running_loop_or_none().is(engine_->loop());
  } catch (nb::python_error&) {
    return false;
  }
}

LoopBinding::Handoff LoopBinding::run_on_loop(std::function<void()> fn, IdleLoop idle) const {
  if (!alive()) return Handoff::refused;
  bool here = on_own_thread() || (idle == IdleLoop::act_here && !running());
  if (here) {
    fn();
    return Handoff::ran;
  }
  try {
    engine_->loop().attr("call_soon_threadsafe")(make_callback(std::move(fn)));
    return Handoff::handed_over;
  } catch (nb::python_error&) {
    return Handoff::refused;  // closed meanwhile: nobody runs it any more
  }
}

}  // namespace qv::py
