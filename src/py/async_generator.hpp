// Native asynchronous generators: `__anext__`, `asend`, `athrow` and `aclose` return bridge
// coroutines that step a C++ state, with the states and errors of Python's own async generators.
// Depends on the coroutine bridge only.
#pragma once

#include "py/coro.hpp"

#include <functional>
#include <memory>

namespace qv::py {

/// The position of one generator between its items. The generator owns it.
class AsyncGenState {
 public:
  virtual ~AsyncGenState() = default;
  /// The next item, or StopAsyncIteration at the end. `self` is the generator: holding it keeps
  /// this state alive while the step runs.
  virtual Coro next(nb::object self) = 0;
  /// Visits the Python references the state holds (the generator's tp_traverse).
  virtual int traverse(visitproc, void*) { return 0; }
  /// Drops them (the generator's tp_clear).
  virtual void clear() {}
};

/// A new generator over `state`. Any error of a step (StopAsyncIteration included) ends it, as
/// an error raised through a Python generator's body does; a step may not start while another
/// runs ("anext(): asynchronous generator is already running").
nb::object make_async_generator(std::unique_ptr<AsyncGenState> state);

/// The state of a generator made by make_async_generator (T must be its dynamic type).
AsyncGenState& async_generator_state(nb::handle generator);
template <typename T>
T& async_generator_state(nb::handle generator) {
  return static_cast<T&>(async_generator_state(generator));
}

/// A generator whose steps are `next()` calls, for state that holds no Python object in a cycle
/// (the collector does not see what `next` captures).
nb::object make_async_iterator(std::function<Coro()> next);

}  // namespace qv::py
