// quorvane.search.hybrid: hybrid search (dense and sparse retrieval fused in the vector store)
// with result caching, reranking and tracing, on the host's event loop.
#include "hybrid.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace hy = qv::hybrid;

namespace {

using qv::py::self_of;

// Binds the search class onto an empty C++ struct, so the embedder, sparse service and reranker
// fields live in the instance's attribute dictionary, which dynamic_attr provides. __init__
// constructs the struct in nanobind's raw storage before search_init touches the Python side.
// Reading the reranker property has an effect: the first read runs the capability check and stores
// the marker, later reads return it, and _rerank reads it before calling the core. _rerank cuts
// its result like a Python slice, so a top_k of None keeps all scored candidates.
void bind_hybrid_search(nb::module_& m) {
  nb::class_<hy::HybridSearch>(m, "HybridSearch", nb::dynamic_attr(),
                               "Hybrid search over the indexed code entities: dense and sparse retrieval fused "
                               "by the vector store, with result caching, optional reranking and tracing.")
      .def("__init__",
           [](hy::HybridSearch* p) {
             new (p) hy::HybridSearch();
             hy::search_init(self_of(p));
           })
      .def_prop_ro(
          "reranker", [](nb::handle self) { return hy::reranker(self); },
          "The marker 'rust' once the native core proved the 'local_rerank' capability; RuntimeError without it.")
      .def("search", &hy::search, "query"_a.none(), "top_k"_a.none() = 10, "filters"_a.none() = nb::none(),
           "use_cache"_a.none() = true, "rerank"_a.none() = nb::none(), "query_type"_a.none() = "hybrid",
           "Search the code entities: cache lookup, retrieval, optional reranking, cache store, in one span.")
      .def("_embed_query", &hy::embed_query, "query"_a.none())
      .def("_rerank", &hy::rerank, "query"_a.none(), "candidates"_a.none(), "top_k"_a.none())
      .def("semantic_only_search", &hy::semantic_only_search, "query"_a.none(), "top_k"_a.none() = 10,
           "filters"_a.none() = nb::none(), "Dense retrieval only: no cache, span or reranking.")
      .def("sparse_only_search", &hy::sparse_only_search, "query"_a.none(), "top_k"_a.none() = 10,
           "filters"_a.none() = nb::none(), "Sparse retrieval only, under the current sparse profile.");
}

}  // namespace

// Import fills the module with the collaborators that the search code fetches by name through
// g_module, then binds the class and the convenience function. A renamed attribute here breaks
// those look-ups at call time, not at compile time.
QV_MODULE(hybrid, m) {
  qv::py::init_module(m);
  hy::g_module = m;
  // Load-time bindings, looked up again at every use so a host or a test may replace them.
  m.attr("asyncio") = qv::py::py_import("asyncio");
  // Reranking passes this attribute to the JSON reader when it parses the core's reply.
  m.attr("json") = qv::py::py_import("json");
  m.attr("logging") = qv::py::py_import("logging");
  nb::object vossik = qv::py::py_import("quorvane.storage.vossik");
  m.attr("models") = vossik.attr("models");
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  // Takes the function, not its result, so importing this module builds no embedding service.
  m.attr("get_embedding_service") = qv::py::py_import("quorvane.embeddings").attr("get_embedding_service");
  nb::object observability = qv::py::py_import("quorvane.observability");
  // The names are the same on both sides, and one missing from the observability module raises
  // here, making the import fail rather than a later search.
  for (const char* name : {"start_span", "set_span_attributes", "serialize_for_span", "record_span_error",
                           "attach_retrieval_documents"})
    m.attr(name) = observability.attr(name);
  m.attr("get_sparse_service") = qv::py::py_import("quorvane.sparse").attr("get_sparse_service");
  m.attr("get_qdrant") = vossik.attr("get_qdrant");
  m.attr("get_redis") = qv::py::py_import("quorvane.storage.pelloran").attr("get_redis");
  m.attr("logger") = qv::py::get_logger("quorvane.search.hybrid");
  bind_hybrid_search(m);
  // Offers no use_cache argument, unlike HybridSearch.search; a caller who wants to bypass the
  // cache must use the class.
  m.def("hybrid_search", &hy::hybrid_search, "query"_a.none(), "top_k"_a.none() = 10,
        "filters"_a.none() = nb::none(), "rerank"_a.none() = nb::none(), "query_type"_a.none() = "hybrid",
        "Search with a new HybridSearch (always through the cache).");
  qv::py::name_coroutines(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
