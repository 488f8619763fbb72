// The runtime face of a module's type stub: module and class docstrings, and bound functions
// that carry the stub's docstring, text signature (inspect.signature, help) and coroutine mark
// (inspect.iscoroutinefunction). The table comes from the stub at build time (tools/stubdoc.py
// writes `stub_docs.inc` into each module's build folder).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::py {

namespace nb = nanobind;

enum class StubKind : int {
  end,       ///< closes the table
  function,  ///< module-level def
  method,    ///< def in a class body
  static_method,
  property,  ///< @property: only its docstring is taken
  type,      ///< class: only its docstring is taken
};

struct StubEntry {
  StubKind kind;
  const char* qualname;        ///< "hybrid_search", "HybridSearch.search", "ArangoDBClient.Collection.get"
  const char* text_signature;  ///< names and defaults in inspect's form: "($self, query, top_k=10)"
  const char* doc;             ///< the stub's typed def line, then its docstring
  bool is_async;               ///< `async def` in the stub
};

/// Applies the table to module `m` at the end of its initialisation: sets `__doc__` of the
/// module, of its classes and properties, and replaces each bound function the table names
/// (nanobind functions, and the methods of a mutable type built from CPython slots) by a
/// `native_function` that calls it. Entries the module lacks are skipped: the stubs test compares the two.
void apply_stub(nb::module_& m, const char* module_doc, const StubEntry* entries);

/// A callable that calls `func` and carries its own attributes (`__doc__`, `__name__`,
/// `__qualname__`, `__module__`, `__text_signature__`, `_is_coroutine_marker`) in a
/// `__dict__`; bound to an instance as a method, like a Python function. Attributes named
/// `__nb_*` are read from `func`.
nb::object make_native_function(nb::handle func);

}  // namespace qv::py
