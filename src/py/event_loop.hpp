// Per-loop I/O hooks over asyncio's event loop (reader/writer/timer table, as hiredis's ev).
// Protocol code uses these hooks and never calls the loop directly. No threads.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "py/asyncio_api.hpp"
#include "py/coro.hpp"

namespace qv::py {

namespace nb = nanobind;

class LoopEngine;

/// Something bound to one loop that must let go when that loop goes away.
class LoopListener {
 public:
  virtual ~LoopListener() = default;
  /// The loop was closed or collected: drop fds without touching it, fail what waits.
  virtual void on_loop_gone() = 0;
  /// What the engine of the loop that went away calls; by default on_loop_gone(). A loop is
  /// often collected long after it closed, when the listener may already serve another
  /// loop: listeners that can move between loops override this and ignore an engine they
  /// no longer belong to.
  virtual void on_engine_gone(const LoopEngine& gone) {
    (void)gone;
    on_loop_gone();
  }
  /// The loop of `engine` was closed (it still exists and may be collected much later, when
  /// on_engine_gone follows). Nothing may be scheduled on it any more: a listener whose
  /// descriptors only that loop watches releases them here. By default nothing happens.
  virtual void on_loop_closed(const LoopEngine& engine) { (void)engine; }
};

/// One engine per event loop, kept in a weak map keyed by the loop. The hooks are
/// idempotent: adding a reader twice replaces it, removing a missing one is a no-op.
///
/// asyncio tells nobody when a loop closes, but close() drops every handle it has scheduled:
/// an engine with listeners keeps one timer far in the future on its loop, and learns of the
/// close when that timer's handle is let go.
class LoopEngine : public std::enable_shared_from_this<LoopEngine> {
 public:
  /// The engine of the running loop (created on first use). Raises outside a loop.
  static std::shared_ptr<LoopEngine> current();
  /// The process's fork count (core::fork_generation()): connections made under an earlier
  /// count are the parent's and must be abandoned.
  static uint64_t fork_generation();

  /// The loop, or None when it was collected.
  nb::object loop() const;
  /// True while the loop exists and is not closed.
  bool usable() const;

  void add_reader(int fd, std::function<void()> cb);
  void remove_reader(int fd);
  void add_writer(int fd, std::function<void()> cb);
  void remove_writer(int fd);
  /// loop.call_soon(cb); returns the Handle (cancel()).
  nb::object call_soon(std::function<void()> cb);
  /// loop.call_later(delay, cb); returns the TimerHandle (cancel()).
  nb::object call_later(double delay, std::function<void()> cb);
  nb::object create_future();

  /// Listeners are told when the loop closes and when it goes away; held weakly. Call on the
  /// loop's own thread.
  void add_listener(const std::shared_ptr<LoopListener>& l);

  /// Holds `task`, a task of this loop that nobody awaits, until it is done (the loop keeps only
  /// weak references to its tasks). One still pending when the loop closes or goes can never
  /// run again: it is let go of then, and asyncio does not report it as destroyed while pending.
  /// The holder is the loop's own (see LoopHeld): a loop dropped without close() is collected
  /// with the tasks it held. Call on the loop's own thread.
  void keep_until_done(nb::handle task);
  /// A copy of the set of tasks held by keep_until_done (empty once the loop closed).
  nb::object kept_tasks() const;
  /// How many live listeners hear of this loop's close (for tests).
  size_t listener_count() const;
  /// How many objects the loop keeps for LoopHeld handles (for tests).
  size_t held_count() const;

  explicit LoopEngine(PyObject* loop_weakref);
  ~LoopEngine();
  void loop_gone();
  PyObject* weakref() const { return loop_ref_; }

 private:
  friend struct CloseWatch;
  friend class LoopHeld;
  /// The set the loop itself holds for LoopHeld (`ref` = held_ref_) or keep_until_done
  /// (`ref` = kept_ref_): made with the close watch, whose timer carries it; invalid when the
  /// loop refuses the timer (closed, say).
  nb::object loop_set(PyObject* const& ref);
  /// Schedules the close watch's timer unless one is pending; its handle carries the loop's
  /// sets (made now unless they exist), so the loop holds them and a collection sees them.
  void watch_for_close();
  /// The timer of watch `id` was let go: when the loop is closed, tells the listeners.
  void close_watch_ended(uint64_t id) noexcept;
  /// Lets go of the tasks held by keep_until_done: the loop closed or went.
  void let_go_of_kept_tasks() noexcept;

  PyObject* loop_ref_;  // weakref to the loop (owned)
  std::vector<std::weak_ptr<LoopListener>> listeners_;
  // Weak references (owned) to the sets the close watch's timer handle carries: the loop owns
  // them, so nothing here keeps the loop alive. Null before the first watch.
  PyObject* held_ref_ = nullptr;  ///< what LoopHeld handles keep for the loop
  PyObject* kept_ref_ = nullptr;  ///< tasks held until done
  nb::object kept_fallback_;      ///< tasks held until done when the loop refused the watch
  uint64_t close_watch_ = 0;       ///< the pending close watch, 0 for none
  uint64_t close_watches_made_ = 0;
};

/// A future, task or timer handle of one loop that the loop itself keeps alive (in a set its
/// close watch carries) while this handle keeps a weak reference. A client that outlives a loop
/// then holds nothing of it: a loop dropped without close() with work pending is collected,
/// with the tasks that wait on it, as asyncio's own transports let it be. What refuses weak
/// references, or a loop that refused its close watch, is held strongly here instead. Needs
/// the GIL; move-only. The loop lets go of the object at reset() or destruction.
class LoopHeld {
 public:
  LoopHeld() = default;
  LoopHeld(LoopEngine& engine, nb::handle obj);
  /// For what the loop keeps anyway while it matters (a timer handle in its schedule): only the
  /// weak reference, no entry in the loop's set.
  static LoopHeld weakly(nb::handle obj);
  LoopHeld(LoopHeld&& other) noexcept
      : ref_(std::exchange(other.ref_, nullptr)), holder_(std::exchange(other.holder_, nullptr)),
        strong_(other.strong_) {}
  LoopHeld& operator=(LoopHeld&& other) noexcept {
    if (this != &other) {
      reset();
      ref_ = std::exchange(other.ref_, nullptr);
      holder_ = std::exchange(other.holder_, nullptr);
      strong_ = other.strong_;
    }
    return *this;
  }
  LoopHeld(const LoopHeld&) = delete;
  LoopHeld& operator=(const LoopHeld&) = delete;
  ~LoopHeld();

  /// The object, or an invalid object when there is none or it was collected.
  nb::object get() const;
  /// True when it holds no object (reset, moved from, or never given one).
  bool empty() const { return ref_ == nullptr; }
  /// The loop lets go of the object, and so does this handle. Keeps a pending Python error.
  void reset() noexcept;

 private:
  PyObject* ref_ = nullptr;     ///< weak reference to the object, or the object when strong_
  PyObject* holder_ = nullptr;  ///< weak reference to the loop's set that holds it, or null
  bool strong_ = false;
};

/// What an object working on one event loop knows of it: the loop's engine, and the process the
/// object was made or bound in (a forked child must not touch what its parent's loop watches).
/// The loop itself is touched only from its own thread; from any other, work is handed over
/// with call_soon_threadsafe. Needs the GIL.
class LoopBinding {
 public:
  /// Bound to no loop, in this process.
  LoopBinding() : fork_generation_(LoopEngine::fork_generation()) {}
  /// Bound to `engine`'s loop, in this process.
  explicit LoopBinding(std::shared_ptr<LoopEngine> engine)
      : engine_(std::move(engine)), fork_generation_(LoopEngine::fork_generation()) {}

  const std::shared_ptr<LoopEngine>& engine() const { return engine_; }
  /// Lets go of the loop; the process it was made in stays as it was.
  void unbind() { engine_.reset(); }
  /// Made or bound in a process this one was forked from: nothing it holds may be touched.
  bool forked() const { return fork_generation_ != LoopEngine::fork_generation(); }
  /// Bound to `engine`'s loop in this process.
  bool is(const std::shared_ptr<LoopEngine>& engine) const { return engine && engine_ == engine && !forked(); }
  /// The loop may be touched: this process, and the loop exists and is not closed.
  bool alive() const;
  /// alive(), and the loop runs (on some thread).
  bool running() const;
  /// The calling thread is running this loop.
  bool on_own_thread() const;

  enum class Handoff {
    ran,          ///< the caller runs the loop (or may act for it): `fn` ran now
    handed_over,  ///< `fn` runs on the loop's thread at its next turn
    refused,      ///< the loop is gone, closed or in another process: `fn` did not run, and
                  ///< the caller acts without touching the loop
  };
  /// What an idle loop (alive, running on no thread) gets: the work now, on this thread, or
  /// handed over to run when the loop next runs.
  enum class IdleLoop { act_here, hand_over };
  /// Runs `fn` where it may touch the loop: now when the calling thread runs it, else on the
  /// loop's own thread (call_soon_threadsafe).
  Handoff run_on_loop(std::function<void()> fn, IdleLoop idle) const;

 private:
  std::shared_ptr<LoopEngine> engine_;
  uint64_t fork_generation_;
};

}  // namespace qv::py
