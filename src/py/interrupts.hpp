// Blocking waits that Ctrl-C can cut short: only the interpreter's main thread runs signal
// handlers, and only while it holds the GIL, so a wait with the GIL released asks now and then.
#pragma once

#include <functional>

namespace qv::py {

/// The hook for a blocking wait on the calling thread (call with the GIL held): on the
/// interpreter's main thread one that takes the GIL for a moment, runs the signal handlers and
/// says whether one raised (its error then stays set on this thread); elsewhere none.
std::function<bool()> signal_hook();

/// Sleeps `seconds` with the GIL released (call with it held). On the main thread it wakes
/// every few tens of milliseconds to run the signal handlers; one that raises ends the sleep
/// with nb::python_error.
void sleep_interruptibly(double seconds);

}  // namespace qv::py
