// Depth limit and cycle check for code that walks user values recursively (writers and dumpers of
// lists, dicts and models), as json.dumps has them. Needs the GIL.
#pragma once

#include <Python.h>

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace qv::py {

/// The containers being walked, from the outermost in. Each level counts against Python's
/// recursion limit (RecursionError, as json.dumps raises for deep values); a container met again
/// inside itself raises ValueError("Circular reference detected"). The first few levels are
/// scanned, deeper ones kept in a set, so the check stays cheap for shallow values and linear in
/// depth for deep ones.
class NestingGuard {
 public:
  /// `where` completes RecursionError's message ("maximum recursion depth exceeded" + where).
  explicit NestingGuard(const char* where) : where_(where) {}
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  /// Enters `container`: false with the Python error set when too deep or already entered.
  /// Every successful enter is matched by one leave.
  [[nodiscard]] bool enter(PyObject* container);
  void leave();

  /// One level for C++ code that throws: enters in the constructor (nb::python_error on
  /// failure), leaves in the destructor.
  class Level {
   public:
    Level(NestingGuard& guard, PyObject* container);
    ~Level() { guard_.leave(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    NestingGuard& guard_;
  };

 private:
  static constexpr std::size_t kScanned = 16;
  const char* where_;
  std::vector<PyObject*> stack_;
  std::unordered_set<PyObject*> deep_;
};

}  // namespace qv::py
