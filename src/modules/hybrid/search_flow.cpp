// HybridSearch.search: one span around sparse-profile tagging, the cache lookup, query
// embedding, one vector-store query, reranking or the cut, and the cache store; and the
// module's hybrid_search, which builds a new HybridSearch per call.
#include "hybrid.hpp"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>

namespace qv::hybrid {

nb::handle g_module;

using namespace nb::literals;

namespace {

bool is_text(nb::handle value, const char* text) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

/// The keywords of the cache calls: `top_k`, then one per filter entry, as a call written with
/// `top_k=top_k, **filters` takes them (so a filter named top_k, or one whose name is not text,
/// fails the call the same way).
nb::dict cache_keywords(const char* callee, nb::handle top_k, nb::handle filters) {
  nb::dict kwargs;
  kwargs["top_k"] = top_k;
  if (filters.is_none() || !py::py_truthy(filters)) return kwargs;
  nb::object items = PyDict_Check(filters.ptr()) ? nb::borrow(filters) : nb::object(filters.attr("keys")());
  for (nb::handle name : items) {
    if (!PyUnicode_Check(name.ptr())) {
      std::string msg = std::string(callee) + "() keywords must be strings";
      py::raise(PyExc_TypeError, msg.c_str());
    }
    if (PyDict_Contains(kwargs.ptr(), name.ptr()) == 1) {
      std::string msg = std::string(callee) + "() got multiple values for keyword argument '" +
                        std::string(py::py_utf8(name)) + "'";
      py::raise(PyExc_TypeError, msg.c_str());
    }
    nb::object value = nb::steal(PyObject_GetItem(filters.ptr(), name.ptr()));
    if (!value.is_valid()) throw nb::python_error();
    kwargs[name] = value;
  }
  return kwargs;
}

/// {"metadata.search.cache_hit": hit, "output.value": serialize_for_span({"results_count": n})}.
nb::dict outcome_attributes(bool hit, nb::handle results) {
  Py_ssize_t n = PyObject_Length(results.ptr());
  if (n < 0) throw nb::python_error();
  nb::dict count;
  count["results_count"] = nb::int_(n);
  nb::dict attributes;
  attributes["metadata.search.cache_hit"] = nb::bool_(hit);
  attributes["output.value"] = g_module.attr("serialize_for_span")(count);
  return attributes;
}

/// results[:top_k]
nb::object first(nb::handle results, nb::handle top_k) {
  nb::object slice = nb::steal(PySlice_New(nullptr, top_k.ptr(), nullptr));
  if (!slice.is_valid()) throw nb::python_error();
  nb::object cut = nb::steal(PyObject_GetItem(results.ptr(), slice.ptr()));
  if (!cut.is_valid()) throw nb::python_error();
  return cut;
}

void log_failure(const char* what, const nb::python_error& e) {
  nb::object logger = py::module_logger(g_module);
  if (!py::log_enabled(logger, py::LogLevel::debug)) return;
  std::string msg = std::string(what) + std::string(py::py_utf8(py::py_str(e.value())));
  logger.attr("log")(static_cast<int>(py::LogLevel::debug), nb::str(msg.data(), msg.size()));
}

}  // namespace

void search_init(nb::handle self) {
  self.attr("_embedder") = g_module.attr("get_embedding_service")();
  self.attr("_sparse_service") = g_module.attr("get_sparse_service")();
  self.attr("_reranker") = nb::none();
}

Coro embed_query(nb::object self, nb::object query) {
  // Dense first, then sparse, never at once.
  nb::object dense = co_await self.attr("_embedder").attr("encode_single_async")(query);
  nb::object sparse = self.attr("_sparse_service").attr("embed_single")(query);
  co_return nb::make_tuple(dense, sparse);
}

namespace {

/// Sparse and hybrid searches only see points written under the current sparse profile, so their
/// filters (and the cache key made from them) carry it; a dense search's filters stay as given.
nb::object tagged_filters(nb::handle self, nb::handle query_type, nb::object filters) {
  if (!is_text(query_type, "sparse") && !is_text(query_type, "hybrid")) return filters;
  return with_sparse_profile(self.attr("_sparse_service"), filters);
}

/// The cache key's query: the query text followed by "_", the query type and "_reranked" when reranking.
nb::object cache_query_of(nb::handle query, nb::handle query_type, bool reranking) {
  std::string suffix = "_" + std::string(py::py_utf8(py::py_str(query_type))) + (reranking ? "_reranked" : "");
  return py::py_str(query) + nb::str(suffix.data(), suffix.size());
}

/// The cached hits (recorded on the span as a cache hit), or None on a miss. A failing cache never fails the search: it is logged and the search runs uncached.
Coro lookup_cached(nb::object cache_query, nb::object query_type, nb::object top_k, nb::object filters,
                   nb::object span) {
  std::optional<nb::python_error> failure;
  try {
    nb::object cache = co_await g_module.attr("get_redis")();
    nb::object getter = cache.attr("get_search_results");
    nb::dict kwargs = cache_keywords("get_search_results", top_k, filters);
    nb::object cached = co_await getter(cache_query, query_type, **kwargs);
    if (py::py_truthy(cached)) {
      g_module.attr("set_span_attributes")(span, outcome_attributes(true, cached));
      g_module.attr("attach_retrieval_documents")(span, cached);
      co_return cached;
    }
  } catch (...) {
    nb::python_error e = current_python_error();
    if (!is_ordinary_error(e)) throw std::move(e);
    failure.emplace(std::move(e));
  }
  if (failure) log_failure("Cache lookup failed: ", *failure);
  co_return nb::none();
}

/// The vector store, obtained before the query is embedded, then one query by the query type:
/// dense, sparse, or fused for "hybrid" and any other type.
Coro retrieve(nb::object self, nb::object query, nb::object query_type, nb::object fetch_limit,
              nb::object filters) {
  nb::object qdrant = co_await g_module.attr("get_qdrant")();
  if (is_text(query_type, "dense")) {
    nb::object dense = co_await self.attr("_embedder").attr("encode_single_async")(query);
    nb::object hits = co_await qdrant.attr("search")("query_vector"_a = dense, "top_k"_a = fetch_limit,
                                                     "filters"_a = filters);
    co_return hits;
  }
  if (is_text(query_type, "sparse")) {
    nb::object sparse = self.attr("_sparse_service").attr("embed_single")(query);
    nb::object hits = co_await qdrant.attr("sparse_search")("sparse_query"_a = sparse_query_of(sparse),
                                                            "top_k"_a = fetch_limit, "filters"_a = filters);
    co_return hits;
  }
  nb::object pair = co_await self.attr("_embed_query")(query);
  auto [dense, sparse] = py::py_unpack_pair(pair);
  nb::object hits = co_await qdrant.attr("hybrid_search")("dense_query"_a = dense,
                                                          "sparse_query"_a = sparse_query_of(sparse),
                                                          "top_k"_a = fetch_limit, "filters"_a = filters);
  co_return hits;
}

/// The native core's order when reranking, else the first `top_k` hits.
Coro rerank_or_cut(nb::object self, nb::object query, nb::object hits, nb::object top_k, bool reranking) {
  if (!reranking) co_return first(hits, top_k);
  nb::object reranked = co_await self.attr("_rerank")(query, hits, top_k);
  co_return reranked;
}

/// Stores a non-empty result list under the key the lookup reads; a failure is logged and the
/// results are returned all the same.
Coro store_cached(nb::object cache_query, nb::object query_type, nb::object results, nb::object top_k,
                  nb::object filters) {
  std::optional<nb::python_error> failure;
  try {
    nb::object cache = co_await g_module.attr("get_redis")();
    nb::object store = cache.attr("cache_search_results");
    nb::dict kwargs = cache_keywords("cache_search_results", top_k, filters);
    co_await store(cache_query, query_type, results, **kwargs);
  } catch (...) {
    nb::python_error e = current_python_error();
    if (!is_ordinary_error(e)) throw std::move(e);
    failure.emplace(std::move(e));
  }
  if (failure) log_failure("Cache store failed: ", *failure);
  co_return nb::none();
}

/// The search inside its span: the profile tag, the cache lookup, retrieval, reranking or the
/// cut, the cache store and the outcome attributes. Returns what the search returns.
Coro search_in_span(nb::object self, nb::object query, nb::object top_k, nb::object filters, nb::object use_cache,
                    nb::object query_type, nb::object span, bool reranking) {
  filters = tagged_filters(self, query_type, filters);
  nb::object cache_query = cache_query_of(query, query_type, reranking);
  const bool caching = py::py_truthy(use_cache);
  if (caching) {
    nb::object cached = co_await lookup_cached(cache_query, query_type, top_k, filters, span);
    if (!cached.is_none()) co_return cached;
  }
  nb::object fetch_limit = reranking ? py::setting(g_module, "rerank_top_k") : top_k;
  nb::object hits = co_await retrieve(self, query, query_type, fetch_limit, filters);
  nb::object results = co_await rerank_or_cut(self, query, hits, top_k, reranking);
  if (caching && py::py_truthy(results)) co_await store_cached(cache_query, query_type, results, top_k, filters);
  g_module.attr("set_span_attributes")(span, outcome_attributes(false, results));
  g_module.attr("attach_retrieval_documents")(span, results);
  co_return results;
}

/// The attributes the span starts with: the query, its MIME type, then the search's type, `top_k`,
/// the cache and rerank choices and the filters (serialized; no filters as an empty map).
nb::dict start_attributes(nb::handle query, nb::handle top_k, nb::handle filters, nb::handle use_cache,
                          nb::handle do_rerank, nb::handle query_type) {
  nb::dict start;
  start["input.value"] = query;
  start["input.mime_type"] = "text/plain";
  start["metadata.search.type"] = query_type;
  start["metadata.search.top_k"] = top_k;
  start["metadata.search.use_cache"] = use_cache;
  start["metadata.search.rerank"] = do_rerank;
  start["metadata.search.filters"] = g_module.attr("serialize_for_span")(
      py::py_truthy(filters) ? nb::borrow(filters) : nb::object(nb::dict()));
  return start;
}

/// An ordinary error is recorded on the span; a failing recorder's error replaces it,
/// with the search's error as its context.
void record_failure(nb::handle span, std::optional<nb::python_error>& failure) {
  if (!is_ordinary_error(*failure)) return;
  try {
    g_module.attr("record_span_error")(span, failure->value());
  } catch (nb::python_error& recorder_error) {
    PyException_SetContext(recorder_error.value().ptr(), nb::borrow(failure->value()).release().ptr());
    failure.emplace(std::move(recorder_error));
  }
}

}  // namespace

Coro search(nb::object self, nb::object query, nb::object top_k, nb::object filters, nb::object use_cache,
            nb::object rerank, nb::object query_type) {
  // The reranking choice and the span come first; their failures reach the caller unrecorded.
  nb::object do_rerank = rerank.is_none() ? py::setting(g_module, "rerank_enabled") : rerank;
  const bool reranking = py::py_truthy(do_rerank);
  SearchSpan scope(start_attributes(query, top_k, filters, use_cache, do_rerank, query_type));
  nb::object span = nb::borrow(scope.span());
  nb::object results;
  std::optional<nb::python_error> failure;
  try {
    results = co_await search_in_span(self, query, top_k, filters, use_cache, query_type, span, reranking);
  } catch (...) {
    failure.emplace(current_python_error());
  }
  if (failure) {
    record_failure(span, failure);
    if (scope.leave_with(*failure)) co_return nb::none();
    throw std::move(*failure);
  }
  scope.leave();
  co_return results;
}

Coro hybrid_search(nb::object query, nb::object top_k, nb::object filters, nb::object rerank,
                   nb::object query_type) {
  nb::object searcher = g_module.attr("HybridSearch")();
  nb::object results =
      co_await searcher.attr("search")(query, top_k, filters, "rerank"_a = rerank, "query_type"_a = query_type);
  co_return results;
}

}  // namespace qv::hybrid
