// The asyncio calls native code makes, in one place: the running loop, futures and their
// settling, tasks, sleep, cancellation, and C++ callables handed to the loop as callbacks. Each
// call is the asyncio one, looked up on the asyncio module (or the loop) as Python code would.
// Needs the GIL; no event-loop I/O of its own (that is event_loop.hpp's).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <functional>

namespace qv::py {

namespace nb = nanobind;

/// asyncio.CancelledError, looked up once.
nb::handle cancelled_error_type();
/// True when `e` holds an asyncio.CancelledError.
bool is_cancelled(const nb::python_error& e);

/// The running event loop; RuntimeError("no running event loop") outside one.
nb::object running_loop();
/// This thread's running loop, or None (asyncio._get_running_loop()).
nb::object running_loop_or_none();
/// loop.create_future() on the running loop.
nb::object create_future();
/// loop.create_task(coro) on the running loop; returns the Task.
nb::object create_task(nb::handle coro);
/// asyncio.sleep(seconds), looked up on the asyncio module at every call.
nb::object sleep(nb::handle seconds);
nb::object sleep(double seconds);
/// asyncio.current_task() (may be None).
nb::object current_task();

/// `asyncio.current_task().cancelling()`, or 0 outside a task, through the caller's `asyncio`
/// (a module attribute, so a host or a test may replace it): how many cancellations of the
/// running task are pending.
long cancel_requests(nb::handle asyncio_module);

/// Wrap a C++ callable as a Python callable (arguments are ignored), for call_soon, call_later
/// and the loop's readers and writers. Exceptions thrown by `fn` surface as Python exceptions of
/// the call.
nb::object make_callback(std::function<void()> fn);

/// fut.done().
bool future_done(nb::handle fut);
/// Sets the future's result (or exception, `is_error`) unless it is done; a closed loop that
/// refuses the callbacks is ignored (nobody waits there any more). Throws nothing.
void settle_future(nb::handle fut, nb::handle value, bool is_error) noexcept;
/// Cancels a future unless it is done; a closed loop's refusal is ignored. Throws nothing.
void cancel_future(nb::handle fut) noexcept;
/// Cancels a future nobody will await, or marks its error as retrieved. Throws nothing.
void discard_future(nb::handle fut) noexcept;

}  // namespace qv::py
