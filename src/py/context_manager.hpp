// Entering and leaving a host's context manager as the `with` and `async with` statements do:
// the special methods are looked up on the manager's type and bound to the manager, the exit
// method before the enter method runs, and an error leaves with (type, value, traceback).
// Depends on the coroutine bridge only (for what an awaitable is).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::py {

namespace nb = nanobind;

/// `with manager as value:` for C++. The constructor enters (TypeError as Python raises it
/// for an object that is no context manager); then exactly one of leave() or leave_with().
class WithBlock {
 public:
  explicit WithBlock(nb::handle manager);
  /// What __enter__ returned.
  const nb::object& value() const { return value_; }
  /// The body finished: __exit__(None, None, None).
  void leave();
  /// The body raised `error`: __exit__(type, value, traceback). True when __exit__ suppressed
  /// it (the caller then carries on after the block, as Python does).
  bool leave_with(const nb::python_error& error);

 private:
  nb::object exit_;
  nb::object value_;
};

/// `async with manager as value:` inside a coroutine body:
///
///     AsyncWithBlock block(manager);            // looks both methods up
///     nb::object value = co_await block.enter();
///     ... the body; on its error e:  suppressed = py_truthy(co_await block.exit_with(e));
///     ... otherwise:                 co_await block.exit();
class AsyncWithBlock {
 public:
  explicit AsyncWithBlock(nb::handle manager);
  /// The awaitable __aenter__() returns (TypeError when it is none).
  nb::object enter();
  /// The awaitable of __aexit__(None, None, None).
  nb::object exit();
  /// The awaitable of __aexit__(type, value, traceback); a true result suppresses the error.
  nb::object exit_with(const nb::python_error& error);

 private:
  nb::object manager_;
  nb::object enter_;
  nb::object exit_;
};

}  // namespace qv::py
