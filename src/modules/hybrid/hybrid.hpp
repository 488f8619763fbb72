// Shared declarations of quorvane.search.hybrid: the module handle, the search span helper and
// the HybridSearch bodies bound in hybrid_module.cpp.
#pragma once

#include "py/context_manager.hpp"
#include "py/coro.hpp"
#include "py/errors.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/nanobind.h>

namespace qv::hybrid {

namespace nb = nanobind;
using py::Coro;

/// The module object (lives for the life of the process). Load-time bindings (settings, the
/// tracing functions, get_redis, get_qdrant, models, ...) are its attributes, looked up at every
/// use so a host or a test may replace them.
extern nb::handle g_module;

/// Empty C++ side of HybridSearch; its fields are instance attributes (`_embedder`,
/// `_sparse_service`, `_reranker`).
struct HybridSearch {};

/// The search's tracing span: the host's start_span context, entered as a `with` statement.
class SearchSpan {
 public:
  explicit SearchSpan(nb::handle attributes);
  nb::handle span() const { return block_.value(); }
  /// The body finished: __exit__(None, None, None).
  void leave() { block_.leave(); }
  /// The body raised `error`: __exit__ gets it. True when __exit__ suppressed it.
  bool leave_with(nb::python_error& error) { return block_.leave_with(error); }

 private:
  py::WithBlock block_;
};

using py::current_python_error;
using py::is_ordinary_error;

/// `models.SparseVector(indices=..., values=...)` of a SparseResult.
nb::object sparse_query_of(nb::handle sparse_result);

/// A copy of `filters` (None or empty: no entries) with "sparse_profile" set to the sparse
/// service's `profile_version`, the tag every sparse point is written under. The caller's map is
/// never changed.
nb::dict with_sparse_profile(nb::handle sparse_service, nb::handle filters);

// search_flow.cpp
void search_init(nb::handle self);
Coro search(nb::object self, nb::object query, nb::object top_k, nb::object filters, nb::object use_cache,
            nb::object rerank, nb::object query_type);
Coro embed_query(nb::object self, nb::object query);
Coro hybrid_search(nb::object query, nb::object top_k, nb::object filters, nb::object rerank,
                   nb::object query_type);

// rerank.cpp
nb::object reranker(nb::handle self);
Coro rerank(nb::object self, nb::object query, nb::object candidates, nb::object top_k);

// single_mode.cpp
Coro semantic_only_search(nb::object self, nb::object query, nb::object top_k, nb::object filters);
Coro sparse_only_search(nb::object self, nb::object query, nb::object top_k, nb::object filters);

}  // namespace qv::hybrid
