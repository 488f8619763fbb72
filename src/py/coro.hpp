// Coroutine bridge: C++20 coroutine bodies run as Python coroutine objects on asyncio.
// Depends on CPython and nanobind only; no event-loop I/O here (see event_loop.hpp).
//
// How to write a coroutine body
// -----------------------------
//   qv::py::Coro fetch(nb::object self, nb::object key) {     // parameters by value
//       nb::object fut = qv::py::create_future();              // loop.create_future()
//       ...hand fut to whoever completes it...
//       nb::object value = co_await fut;                       // any awaitable: Future,
//       co_await qv::py::sleep(0.5);                           //   Task, host coroutine,
//       co_return value;                                       //   another Coro
//   }
//   // binding:  .def("fetch", &fetch)   -> returns a real coroutine object
//
// - The call only builds the frame; the body starts at the first send(None).
// - `co_await x` behaves like `yield from x.__await__()`: what the inner iterator
//   yields goes up to the task unchanged, throw()/close() are forwarded into it, and the
//   body resumes with the result or with nb::python_error holding the original
//   exception object (match with e.matches(PyExc_...) or qv::py::is_cancelled(e)).
// - Cancellation is asyncio.CancelledError thrown at the current co_await. Destructors
//   of the frame's locals run when the body unwinds or when the coroutine object is
//   closed or collected, so hold resources in RAII guards.
// - C++ forbids co_await inside a catch block: keep the error and await after it:
//       std::optional<nb::python_error> err;
//       try { co_await op; } catch (nb::python_error& e) { err.emplace(std::move(e)); }
//       if (err) { co_await cleanup(); throw std::move(*err); }   // same exception object
// - Always finish with `co_return <object>;` (use nb::none() for "no result").
// - Parameters of type nb::object (and subclasses) are visited by the garbage collector;
//   prefer them over captured state so cycles (task -> coro -> self -> task) collect.
// - What a body waits on is visited too: `co_await f(x)` takes the object f returns out of
//   its temporary, and `co_await local` visits the local while the body waits on it. Other
//   locals, and the other temporaries of the awaited expression (an argument, the object of
//   `a.attr("b").attr("c")()`'s `a.attr("b")`), are not: one that holds what leads back to
//   the waiting coroutine across an await (a future or task whose callbacks wake it) keeps
//   the cycle, and a loop closed meanwhile, from ever being collected.
// - C++ exceptions leaving the body become Python exceptions: nb::python_error is
//   restored as is, nb::builtin_exception maps to its Python type, others RuntimeError.
// - End a module's QV_MODULE body with qv::py::name_coroutines(m): the coroutines of its
//   functions and methods then carry their qualified names (task reprs, warnings).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "py/asyncio_api.hpp"  // the asyncio calls a body makes: futures, sleep, tasks

#include <coroutine>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::py {

namespace nb = nanobind;

class Coro;

/// Raise a Python exception of `type` with `message` as a C++ nb::python_error.
[[noreturn]] void raise(PyObject* type, const char* message);
/// Raise an existing exception instance (keeps the object identity).
[[noreturn]] void raise_object(nb::handle exc);
/// What inspect.isawaitable() accepts: an __await__ slot, or a types.coroutine generator.
bool is_awaitable(nb::handle value);
/// The Python coroutine type shared by every module.
PyTypeObject* coroutine_type();
/// Wrap a C++ body into a Python coroutine object (takes ownership of the frame).
nb::object to_python(Coro&& coro);

/// Names the coroutines that the bound functions of `scope` return after the function
/// (`RedisCache.get_search_results`), as shown in reprs of tasks and coroutines. `scope` is
/// a module (its functions and the methods of its classes) or a class. Call it once at the
/// end of a module's initialisation; Coro::named() takes precedence.
void name_coroutines(nb::handle scope);

namespace detail {

struct CoroPromise;

/// Awaits a Python awaitable with `yield from` semantics.
struct PyAwaiter {
  nb::object awaitable;
  CoroPromise* promise;
  /// The awaited object where the frame holds it (a local), for the collector while the body
  /// waits; null when the frame holds no reference of its own to it.
  const nb::handle* held = nullptr;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<>) noexcept;
  nb::object await_resume();
};

struct CoroPromise {
  // All PyObject* below are owned references, touched only with the GIL held.
  PyObject* delegate = nullptr;           ///< iterator being delegated to
  PyObject* resume_value = nullptr;       ///< result for the awaiter
  PyObject* resume_exc = nullptr;         ///< exception for the awaiter
  PyObject* result = nullptr;             ///< co_return value
  std::exception_ptr error;               ///< exception that ended the body
  const char* name = nullptr;             ///< qualname shown in reprs
  std::vector<const nb::handle*> params;  ///< nb::object parameters in the frame (GC)
  const nb::handle* awaited = nullptr;    ///< a local of the frame the body waits on (GC)
  const char* frame_begin = nullptr;      ///< the frame's memory, when it was allocated here
  size_t frame_size = 0;

  CoroPromise() { find_frame(); }
  template <typename... Args>
  explicit CoroPromise(Args&... args) {
    find_frame();
    (note_param(args), ...);
  }

  /// Frames are allocated here, so that a reference can be told to lie inside the frame.
  static void* operator new(size_t size);
  static void operator delete(void* frame, size_t size) noexcept;
  /// Takes the extent of the frame just allocated on this thread, if this promise lies in it.
  void find_frame() noexcept;
  /// `obj` lies in this frame and is no parameter: a local or a temporary the frame owns.
  const nb::handle* frame_local(const nb::object& obj) const noexcept;

  template <typename T>
  void note_param(T& arg) {
    if constexpr (std::is_base_of_v<nb::object, std::remove_cvref_t<T>>)
      params.push_back(static_cast<const nb::handle*>(&arg));
  }

  Coro get_return_object() noexcept;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  std::suspend_always final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  template <typename T>
  void return_value(T&& value) {
    nb::object obj = nb::cast(std::forward<T>(value));
    Py_XSETREF(result, obj.release().ptr());
  }

  // The frame must hold no reference the collector does not see while the body waits: an
  // awaited temporary is emptied into the awaiter, and an awaited local is visited.
  PyAwaiter await_transform(nb::handle awaitable) { return {nb::borrow(awaitable), this}; }
  PyAwaiter await_transform(nb::object&& awaitable) { return {std::move(awaitable), this}; }
  PyAwaiter await_transform(const nb::object& awaitable) { return {awaitable, this, frame_local(awaitable)}; }
  PyAwaiter await_transform(Coro&& inner);

  ~CoroPromise() {
    Py_XDECREF(delegate);
    Py_XDECREF(resume_value);
    Py_XDECREF(resume_exc);
    Py_XDECREF(result);
  }
};

}  // namespace detail

/// Return type of every coroutine body. Move-only; owns the frame until handed to Python.
class Coro {
 public:
  using promise_type = detail::CoroPromise;
  using handle_type = std::coroutine_handle<promise_type>;

  Coro() noexcept = default;
  explicit Coro(handle_type h) noexcept : handle_(h) {}
  Coro(Coro&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Coro& operator=(Coro&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Coro(const Coro&) = delete;
  Coro& operator=(const Coro&) = delete;
  ~Coro() { reset(); }

  /// Name shown in reprs of the coroutine and its task (static storage).
  Coro&& named(const char* name) && {
    if (handle_) handle_.promise().name = name;
    return std::move(*this);
  }
  handle_type release() noexcept { return std::exchange(handle_, {}); }

 private:
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }
  handle_type handle_;
};

inline Coro detail::CoroPromise::get_return_object() noexcept {
  return Coro{Coro::handle_type::from_promise(*this)};
}

inline detail::PyAwaiter detail::CoroPromise::await_transform(Coro&& inner) {
  return {to_python(std::move(inner)), this};
}

}  // namespace qv::py

namespace nanobind::detail {
/// Lets bindings return qv::py::Coro directly; Python sees a coroutine object.
template <>
struct type_caster<qv::py::Coro> {
  NB_TYPE_CASTER(qv::py::Coro, const_name("collections.abc.Coroutine"))
  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
  static handle from_cpp(qv::py::Coro&& value, rv_policy, cleanup_list*) noexcept {
    try {
      return qv::py::to_python(std::move(value)).release();
    } catch (nanobind::python_error& e) {
      e.restore();
      return handle();
    }
  }
};
}  // namespace nanobind::detail
