// Signal handling for blocking waits with the GIL released.
#include "py/interrupts.hpp"

#include "core/fork_guard.hpp"

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace qv::py {

namespace nb = nanobind;

namespace {

/// How long a wait lasts between two runs of the signal handlers.
constexpr auto kSignalInterval = std::chrono::milliseconds(50);

/// True on the interpreter's main thread, the only one that handles signals. The answer is kept
/// per process: a child forked from another thread has that thread as its main one. Called
/// with the GIL held.
bool on_main_thread() {
  constexpr uint64_t kNotAsked = ~uint64_t(0);
  static uint64_t asked_in = kNotAsked;  // the fork generation main_ident was asked in
  static unsigned long main_ident = 0;
  uint64_t generation = core::fork_generation();
  if (asked_in != generation) {
    nb::object ident = nb::module_::import_("threading").attr("main_thread")().attr("ident");
    main_ident = nb::cast<unsigned long>(ident);
    asked_in = generation;
  }
  return PyThread_get_thread_ident() == main_ident;
}

bool signal_raised() {
  nb::gil_scoped_acquire gil;
  return PyErr_CheckSignals() != 0;
}

}  // namespace

std::function<bool()> signal_hook() {
  if (on_main_thread()) return &signal_raised;
  return {};
}

void sleep_interruptibly(double seconds) {
  if (!(seconds > 0)) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  bool main = on_main_thread();
  bool raised = false;
  {
    nb::gil_scoped_release released;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      auto step = until - now;
      if (main && step > kSignalInterval) step = kSignalInterval;
      std::this_thread::sleep_for(step);
      if (main && signal_raised()) {
        raised = true;
        break;
      }
    }
  }
  if (raised) throw nb::python_error();
}

}  // namespace qv::py
