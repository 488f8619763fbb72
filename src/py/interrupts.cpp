// Signal handling for blocking waits with the GIL released.
#include "py/interrupts.hpp"

#include <nanobind/nanobind.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::py {

namespace nb = nanobind;

namespace {

/// How long a wait lasts between two runs of the signal handlers.
constexpr auto kSignalInterval = std::chrono::milliseconds(50);

/// True on the interpreter's main thread, the only one that handles signals. The answer is kept
/// per process: a child forked from another thread has that thread as its main one.
bool on_main_thread() {
  static std::atomic<pid_t> cached_pid{0};
  static std::atomic<unsigned long> main_ident{0};
  if (cached_pid.load() != getpid()) {
    nb::object ident = nb::module_::import_("threading").attr("main_thread")().attr("ident");
    main_ident.store(nb::cast<unsigned long>(ident));
    cached_pid.store(getpid());
  }
  return PyThread_get_thread_ident() == main_ident.load();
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
