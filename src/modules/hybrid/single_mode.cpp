// The single-mode searches: dense through the vector store's own query, sparse straight to its
// client with the sparse-profile filter. No span, no cache, no reranking.
#include "hybrid.hpp"

namespace qv::hybrid {

using namespace nb::literals;

Coro semantic_only_search(nb::object self, nb::object query, nb::object top_k, nb::object filters) {
  nb::object query_vector = co_await self.attr("_embedder").attr("encode_single_async")(query);
  nb::object qdrant = co_await g_module.attr("get_qdrant")();
  nb::object hits = co_await qdrant.attr("search")(query_vector, top_k, filters);
  co_return hits;
}

Coro sparse_only_search(nb::object self, nb::object query, nb::object top_k, nb::object filters) {
  nb::object service = self.attr("_sparse_service");
  nb::object sparse = service.attr("embed_single")(query);
  nb::object sparse_vector = sparse_query_of(sparse);
  nb::object tagged = with_sparse_profile(service, filters);
  nb::object qdrant = co_await g_module.attr("get_qdrant")();
  nb::object client = qdrant.attr("client");
  nb::object collection = qdrant.attr("_collection");
  nb::object vector_name = qdrant.attr("SPARSE_VECTOR_NAME");
  nb::object filter = qdrant.attr("_build_filter")(tagged);
  // The vector store's own hit shape, from its module (as a Python import would reach it).
  nb::object query_hits = py::py_import("quorvane.storage.vossik").attr("_query_hits");
  nb::object hits = co_await query_hits(client, collection, sparse_vector, vector_name, nb::none(), filter, top_k);
  co_return hits;
}

}  // namespace qv::hybrid
