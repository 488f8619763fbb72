// Test-only entry points that drive the coroutine bridge from Python (developer builds).
#include "py/async_generator.hpp"
#include "stub_docs.inc"
#include "py/context_manager.hpp"
#include "py/coro.hpp"
#include "py/event_loop.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
using qv::py::Coro;
using namespace nb::literals;

namespace {

/// Appends `text` to a Python list when destroyed: shows RAII cleanup of a frame.
struct Mark {
  nb::object log;
  const char* text;
  ~Mark() {
    // An empty handle has no list to append to, so the destructor then does nothing.
    if (log.is_valid()) {
      // The frame may be unwinding with a Python exception set, and the string and list calls
      // below must not run on top of it. Taking the exception out clears the indicator; the
      // matching set call puts it back, or leaves the indicator clear if there was none.
      PyObject* saved = PyErr_GetRaisedException();
      nb::str s(text);
      // A destructor has no way to report a failed append, so that error is dropped before the
      // saved one returns.
      if (PyList_Append(log.ptr(), s.ptr()) < 0) PyErr_Clear();
      PyErr_SetRaisedException(saved);
    }
  }
};

// An exception from the awaitable is not caught here, so it ends this coroutine too; await_catch
// is the variant that turns it into a value.
Coro await_value(nb::object awaitable) {
  nb::object r = co_await awaitable;
  co_return r;
}

Coro await_all(nb::list awaitables) {
  nb::list out;
  // Strictly one after another: the second awaitable is not touched until the first has given its
  // result. An exception ends the loop, and the results gathered so far are lost with the frame.
  for (nb::handle a : awaitables) out.append(co_await a);
  co_return out;
}

// Returns ("ok", None) or ("caught", exception), and drops the awaited result itself. Only Python
// exceptions are caught; a plain C++ exception would pass through.
Coro await_catch(nb::object awaitable) {
  try {
    co_await awaitable;
  } catch (nb::python_error& e) {
    // The handler's `e` dies with the catch block, so the tuple takes its own reference to the
    // exception object.
    co_return nb::make_tuple("caught", nb::borrow(e.value()));
  }
  co_return nb::make_tuple("ok", nb::none());
}

Coro guarded(nb::object awaitable, nb::list log) {
  // Declared before `r`, so it is destroyed after it. On success the log reads "finished",
  // "released"; if the awaitable raises, or the suspended frame is destroyed, only "released"
  // appears.
  Mark mark{log, "released"};
  nb::object r = co_await awaitable;
  log.append("finished");
  co_return r;
}

Coro cleanup_then_reraise(nb::object awaitable, nb::list log) {
  std::optional<nb::python_error> error;  // C++ forbids co_await inside a catch block
  try {
    co_await awaitable;
  } catch (nb::python_error& e) {
    // Errors other than a cancellation leave at once, without any entry in the log.
    if (!qv::py::is_cancelled(e)) throw;
    // Moved out of the handler so that the exception outlives the catch block and the await below
    // runs with no handler active.
    error.emplace(std::move(e));
  }
  if (error) {
    log.append("cancel seen");
    co_await qv::py::sleep(0.0);  // awaiting while handling a cancellation
    log.append("cleanup done");
    // The cancellation must go on to the caller once the cleanup is over; returning normally here
    // would hide it.
    throw std::move(*error);
  }
  co_return nb::none();
}

// Swallows whatever Python error the first await raises and then awaits the same object again.
// Without an error the object is still awaited twice, and an error from the second await does
// propagate.
Coro ignore_exit(nb::object awaitable) {
  try {
    co_await awaitable;
  } catch (nb::python_error&) {
  }
  co_await awaitable;
  co_return nb::none();
}

// The co_return after the throw is never reached, but it makes this function a coroutine. Without
// it the exception would leave the call itself instead of being handed to the coroutine's promise.
Coro raise_value_error(nb::str message) {
  throw nb::value_error(nb::cast<std::string>(message).c_str());
  co_return nb::none();
}

/// Throws the C++ exception named by `kind`, to compare how each call path translates it.
[[noreturn]] void raise_cpp(const std::string& kind, const std::string& message) {
  // std::bad_alloc takes no text, so `message` is lost for this kind.
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "invalid_argument") throw std::invalid_argument(message);
  if (kind == "domain_error") throw std::domain_error(message);
  if (kind == "length_error") throw std::length_error(message);
  if (kind == "out_of_range") throw std::out_of_range(message);
  if (kind == "range_error") throw std::range_error(message);
  if (kind == "overflow_error") throw std::overflow_error(message);
  if (kind == "key_error") throw nb::key_error(message.c_str());
  if (kind == "attribute_error") throw nb::attribute_error(message.c_str());
  // Unknown kinds end here too, which keeps the [[noreturn]] promise for every input.
  throw std::runtime_error(message);
}

// The strings are taken by value so that the frame owns them; reference parameters could dangle
// once the coroutine is suspended.
Coro raise_cpp_async(std::string kind, std::string message) {
  raise_cpp(kind, message);
  co_return nb::none();
}

nb::object raise_cpp_iterator(std::string kind, std::string message) {
  // The lambda contains no co_ keyword, so it is a plain function: the exception leaves the call
  // that should produce the next step, before a Coro exists. The explicit return type is needed
  // because nothing is returned.
  return qv::py::make_async_iterator([kind, message]() -> Coro { raise_cpp(kind, message); });
}

// Python uses StopIteration to signal a coroutine's return value, so one raised by the body must
// not be mistaken for a result; Python's own coroutines turn it into a RuntimeError.
Coro raise_stop_iteration() {
  qv::py::raise(PyExc_StopIteration, "leaked");
  co_return nb::none();
}

Coro sleep_then(double seconds, nb::object value) {
  co_await qv::py::sleep(seconds);
  co_return value;
}

Coro future_soon(nb::object value) {
  nb::object fut = qv::py::create_future();
  auto engine = qv::py::LoopEngine::current();
  nb::object f = fut;
  // The callback holds its own references to the future and the value, so it does not depend on
  // this frame still being there when the loop runs it.
  engine->call_soon([f, value]() {
    // The future may have been cancelled before the callback runs, and setting a result on a
    // finished future raises.
    if (!nb::cast<bool>(f.attr("done")())) f.attr("set_result")(value);
  });
  nb::object r = co_await fut;
  co_return r;
}

Coro nested(nb::object awaitable) {
  // Here one Coro awaits another directly in C++; in_task sends the same inner coroutine through a
  // Python object and a task instead.
  nb::object r = co_await await_value(awaitable);
  co_return nb::make_tuple("outer", r);
}

Coro in_task(nb::object awaitable) {
  nb::object task = qv::py::create_task(qv::py::to_python(await_value(awaitable)));
  nb::object r = co_await task;
  co_return r;
}

/// Awaits what `make()` returns, a temporary of the await expression.
Coro await_made(nb::object make) {
  // The temporary lives in the coroutine frame until the whole expression ends, so it survives the
  // suspension and is released once `r` is set.
  nb::object r = co_await make();
  co_return r;
}

/// Awaits what `make()` returns, held in a local of the frame.
Coro await_local(nb::object make) {
  nb::object made = make();
  // Unlike the temporary in await_made, `made` stays alive until the frame is destroyed.
  nb::object r = co_await made;
  co_return r;
}

Coro count_next(std::shared_ptr<int> state, int limit) {
  co_await qv::py::sleep(0.0);
  // Checked after the sleep, with no suspension between the test and the increment, so overlapping
  // steps cannot take the same number. With limit 2 the steps give 0, 1, then StopAsyncIteration;
  // a limit of 0 or less stops at the first step.
  if (*state >= limit) qv::py::raise(PyExc_StopAsyncIteration, "");
  co_return (*state)++;
}

nb::object count_to(int limit) {
  auto state = std::make_shared<int>(0);
  // Each step is a new coroutine, and the shared counter is what carries the position from one to
  // the next.
  return qv::py::make_async_iterator([state, limit]() { return count_next(state, limit); });
}

/// `with manager as value: return body(value)`, through py::WithBlock.
nb::object run_with(nb::object manager, nb::object body) {
  qv::py::WithBlock block(manager);
  nb::object result;
  try {
    result = body(block.value());
  } catch (nb::python_error& e) {
    // A true answer means the manager suppressed the error, and the caller gets None; otherwise
    // the bare throw passes on the original exception.
    if (!block.leave_with(e)) throw;
    return nb::none();
  }
  // Kept outside the try block, so an error raised while leaving is not offered to the same
  // manager a second time.
  block.leave();
  return result;
}

/// `async with manager as value: return await body(value)`, through py::AsyncWithBlock.
Coro run_async_with(nb::object manager, nb::object body) {
  qv::py::AsyncWithBlock block(manager);
  nb::object value = co_await block.enter();
  std::optional<nb::python_error> failure;
  nb::object result;
  try {
    result = co_await body(value);
  } catch (nb::python_error& e) {
    // Stored for later because the exit must be awaited, which a catch block does not allow.
    failure.emplace(std::move(e));
  }
  if (failure) {
    nb::object suppressed = co_await block.exit_with(*failure);
    // As in Python, the truth value of the awaited exit result decides whether the body's error is
    // swallowed.
    if (!qv::py::py_truthy(suppressed)) throw std::move(*failure);
    co_return nb::none();
  }
  co_await block.exit();
  co_return result;
}

/// An async context manager with native __aenter__/__aexit__.
struct Scope {
  nb::list log;
  bool suppress = false;
};

Coro scope_enter(nb::object self) {
  // `self` is held by the frame, so this reference stays valid across the sleep.
  Scope& s = nb::cast<Scope&>(self);
  co_await qv::py::sleep(0.0);
  s.log.append("enter");
  co_return self;
}

Coro scope_exit(nb::object self, nb::object exc_type, nb::object, nb::object) {
  Scope& s = nb::cast<Scope&>(self);
  co_await qv::py::sleep(0.0);
  // Logs the text "exit" after a normal body, and the exception type itself after a failed one.
  s.log.append(exc_type.is_none() ? nb::object(nb::str("exit")) : nb::object(exc_type));
  co_return s.suppress;
}

}  // namespace

QV_MODULE(_coro_testing, m) {
  qv::py::init_module(m);
  // With .none() Python's None reaches the function; nanobind otherwise refuses it for an
  // annotated argument before the body runs.
  m.def("await_value", &await_value, "awaitable"_a.none());
  m.def("await_all", &await_all, "awaitables"_a);
  m.def("await_catch", &await_catch, "awaitable"_a.none());
  m.def("guarded", &guarded, "awaitable"_a.none(), "log"_a);
  m.def("cleanup_then_reraise", &cleanup_then_reraise, "awaitable"_a.none(), "log"_a);
  m.def("ignore_exit", &ignore_exit, "awaitable"_a.none());
  m.def("raise_value_error", &raise_value_error, "message"_a);
  m.def("raise_stop_iteration", &raise_stop_iteration);
  m.def("raise_cpp", &raise_cpp, "kind"_a, "message"_a);
  m.def("raise_cpp_async", &raise_cpp_async, "kind"_a, "message"_a);
  m.def("raise_cpp_iterator", &raise_cpp_iterator, "kind"_a, "message"_a);
  m.def("sleep_then", &sleep_then, "seconds"_a, "value"_a.none());
  m.def("future_soon", &future_soon, "value"_a.none());
  m.def("nested", [](nb::object a) { return nested(a).named("nested"); }, "awaitable"_a.none());
  m.def("in_task", &in_task, "awaitable"_a.none());
  m.def("await_made", &await_made, "make"_a);
  m.def("await_local", &await_local, "make"_a);
  m.def("count_to", &count_to, "limit"_a);
  m.def("run_with", &run_with, "manager"_a.none(), "body"_a.none());
  m.def("run_async_with", &run_async_with, "manager"_a.none(), "body"_a.none());
  nb::class_<Scope>(m, "Scope")
      .def(nb::init<>())
      .def_rw("log", &Scope::log)
      .def_rw("suppress", &Scope::suppress)
      .def("__aenter__", &scope_enter)
      .def("__aexit__", &scope_exit, nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("tb").none());
  // Receives only the module, so it has to come after the definitions above.
  qv::py::name_coroutines(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
