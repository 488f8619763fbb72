// Search filters, and the dense, sparse and fused queries with their hits.
#include "vossik.hpp"

namespace qv::vossik {

// Turns a mapping of payload fields into one Filter whose conditions must all hold, or into None
// when nothing restricts the search. For example, {"repo": "a", "language": ["c", "cpp"]} gives
// two conditions: repo equal to "a", and language equal to either entry.
nb::object build_filter(nb::handle, nb::handle filters) {
  if (filters.is_none() || !py::py_truthy(filters)) return nb::none();
  nb::object field_condition = model("FieldCondition");
  nb::object match_any = model("MatchAny");
  nb::object match_value = model("MatchValue");
  nb::list must;
  for (nb::handle item : filters.attr("items")()) {
    nb::object key = item[0], value = item[1];
    // Only a Python list, or a subclass of it, selects the any-of match; a value of another type
    // is handed to MatchValue whole.
    nb::object match = PyList_Check(value.ptr()) ? match_any(nb::arg("any") = value)
                                                 : match_value(nb::arg("value") = value);
    must.append(field_condition(nb::arg("key") = key, nb::arg("match") = match));
  }
  // A truthy object whose items() yields nothing also ends as None, so no Filter with an empty
  // must list is built.
  if (must.size() == 0) return nb::none();
  return model("Filter")(nb::arg("must") = must);
}

// Sends one request with two prefetch branches, which the server merges by rank. The schema is not
// consulted here, so the collection needs both named vectors.
Coro hybrid_search(nb::object self, nb::object dense_query, nb::object sparse_query, nb::object top_k,
                   nb::object filters) {
  nb::object filter = self.attr("_build_filter")(filters);
  // Each branch fetches three times top_k so that fusion has more to rank: with top_k 10, each
  // branch yields up to 30 candidates and the outer limit cuts the merged list to 10.
  nb::object limit = nb::steal(PyNumber_Multiply(top_k.ptr(), nb::int_(3).ptr()));
  if (!limit.is_valid()) throw nb::python_error();
  nb::object prefetch_type = model("Prefetch");
  nb::list prefetch;
  // The filter sits inside each branch, so candidates are restricted before fusion; the outer
  // query therefore passes None as its filter.
  prefetch.append(prefetch_type(nb::arg("query") = dense_query, nb::arg("using") = self.attr("DENSE_VECTOR_NAME"),
                                nb::arg("limit") = limit, nb::arg("filter") = filter));
  prefetch.append(prefetch_type(nb::arg("query") = sparse_query, nb::arg("using") = self.attr("SPARSE_VECTOR_NAME"),
                                nb::arg("limit") = limit, nb::arg("filter") = filter));
  nb::object fusion = model("FusionQuery")(nb::arg("fusion") = g_module.attr("models").attr("Fusion").attr("RRF"));
  nb::object client = client_of(self);
  nb::object hits = co_await query_hits(client, self.attr("_collection"), fusion, nb::none(), prefetch, nb::none(),
                                            top_k);
  co_return hits;
}

Coro search(nb::object self, nb::object query_vector, nb::object top_k, nb::object filters) {
  nb::object filter = self.attr("_build_filter")(filters);
  nb::object schema = co_await self.attr("detect_schema")();
  // Collections created by ensure_collection name their dense vector; with another schema, None
  // addresses the collection's unnamed default vector.
  nb::object using_ = py::py_eq(schema, nb::str("hybrid")) ? nb::object(self.attr("DENSE_VECTOR_NAME")) : nb::none();
  nb::object client = client_of(self);
  nb::object hits = co_await query_hits(client, self.attr("_collection"), query_vector, using_, nb::none(), filter,
                                            top_k);
  co_return hits;
}

Coro sparse_search(nb::object self, nb::object sparse_query, nb::object top_k, nb::object filters) {
  nb::object schema = co_await self.attr("detect_schema")();
  // Checked before the filter and the client are built, so without a sparse vector no search
  // request is sent.
  if (!py::py_eq(schema, nb::str("hybrid"))) {
    py::log(g_module, py::LogLevel::warning, "Sparse search requires hybrid schema - falling back to empty results");
    co_return nb::list();
  }
  nb::object filter = self.attr("_build_filter")(filters);
  nb::object client = client_of(self);
  nb::object hits = co_await query_hits(client, self.attr("_collection"), sparse_query,
                                            self.attr("SPARSE_VECTOR_NAME"), nb::none(), filter, top_k);
  co_return hits;
}

}  // namespace qv::vossik
