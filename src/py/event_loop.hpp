// Per-loop I/O hooks over asyncio's event loop (reader/writer/timer table, as hiredis's ev).
// Protocol code uses these hooks and never calls the loop directly. No threads.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "py/coro.hpp"

namespace qv::py {

namespace nb = nanobind;

/// Wrap a C++ callable as a Python callable (arguments are ignored). Exceptions thrown
/// by `fn` surface as Python exceptions of the call.
nb::object make_callback(std::function<void()> fn);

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
};

/// One engine per event loop, kept in a weak map keyed by the loop. The hooks are
/// idempotent: adding a reader twice replaces it, removing a missing one is a no-op.
class LoopEngine {
 public:
  /// The engine of the running loop (created on first use). Raises outside a loop.
  static std::shared_ptr<LoopEngine> current();
  /// Incremented in every forked child; connections made earlier must be abandoned.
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

  /// Listeners are told when the loop goes away; held weakly.
  void add_listener(const std::shared_ptr<LoopListener>& l);

  explicit LoopEngine(PyObject* loop_weakref);
  ~LoopEngine();
  void loop_gone();
  PyObject* weakref() const { return loop_ref_; }

 private:
  PyObject* loop_ref_;  // weakref to the loop (owned)
  std::vector<std::weak_ptr<LoopListener>> listeners_;
};

}  // namespace qv::py
