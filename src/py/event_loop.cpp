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
  if (Py_IsInitialized()) Py_XDECREF(loop_ref_);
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
  if (!kept_tasks_.is_valid()) kept_tasks_ = nb::steal(PySet_New(nullptr));
  if (!kept_tasks_.is_valid() || PySet_Add(kept_tasks_.ptr(), task.ptr()) < 0) throw nb::python_error();
  task.attr("add_done_callback")(kept_tasks_.attr("discard"));
  try {
    watch_for_close();
  } catch (nb::python_error&) {
    // A loop that refuses the timer: its tasks are let go of when it is collected instead.
  }
}

nb::object LoopEngine::kept_tasks() const {
  nb::object copy = nb::steal(PySet_New(kept_tasks_.is_valid() ? kept_tasks_.ptr() : nullptr));
  if (!copy.is_valid()) throw nb::python_error();
  return copy;
}

void LoopEngine::let_go_of_kept_tasks() noexcept {
  nb::object kept = std::move(kept_tasks_);
  if (!kept.is_valid()) return;
  // asyncio's own flag, as run_until_complete sets it on a task it made: a task that can never
  // run again is not reported when it is collected.
  try {
    for (nb::handle task : kept)
      if (!future_done(task) && PyObject_SetAttrString(task.ptr(), "_log_destroy_pending", Py_False) < 0)
        PyErr_Clear();
  } catch (nb::python_error&) {
  }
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
  uint64_t id = ++close_watches_made_;
  auto watch = std::make_shared<CloseWatch>();
  watch->engine = weak_from_this();
  watch->id = id;
  call_later(kCloseWatchDelay, [watch]() {
    auto e = watch->engine.lock();
    if (!e || e->close_watch_ != watch->id) return;
    e->close_watch_ = 0;
    try {
      e->watch_for_close();
    } catch (nb::python_error&) {
    }
  });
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
