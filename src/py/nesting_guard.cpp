// Depth and cycle guard for recursive walks of user values. Needs the GIL.
#include "py/nesting_guard.hpp"

#include <nanobind/nanobind.h>

namespace qv::py {

// Tracks the containers of a recursive walk in stack_, outermost first, and refuses one that is
// already there. Entries from index 16 on are also in deep_, so enter scans 16 slots and then does
// one hash lookup. A refused enter gives back its recursion count, since no leave follows it.
bool NestingGuard::enter(PyObject* container) {
  if (Py_EnterRecursiveCall(where_)) return false;
  const std::size_t scanned = stack_.size() < kScanned ? stack_.size() : kScanned;
  bool seen = false;
  for (std::size_t i = 0; i < scanned && !seen; ++i) seen = stack_[i] == container;
  if (!seen && stack_.size() > kScanned) seen = deep_.count(container) != 0;
  if (seen) {
    Py_LeaveRecursiveCall();
    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
    return false;
  }
  if (stack_.size() >= kScanned) deep_.insert(container);
  stack_.push_back(container);
  return true;
}

void NestingGuard::leave() {
  // Mirrors the insert in enter: the 17th container went into deep_, so a size of 17 erases it.
  if (stack_.size() > kScanned) deep_.erase(stack_.back());
  stack_.pop_back();
  Py_LeaveRecursiveCall();
}

NestingGuard::Level::Level(NestingGuard& guard, PyObject* container) : guard_(guard) {
  if (!guard_.enter(container)) throw nanobind::python_error();
}

}  // namespace qv::py
