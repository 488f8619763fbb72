// The search span as a `with` block over the host's start_span; the sparse query vector and the
// sparse-profile tag that both the hybrid and the single-mode searches put on their filters.
#include "hybrid.hpp"

#include <exception>

namespace qv::hybrid {

using namespace nb::literals;

SearchSpan::SearchSpan(nb::handle attributes)
    : block_(g_module.attr("start_span")("search.hybrid", "kind"_a = "RETRIEVER", "attributes"_a = attributes,
                                         "tracer_name"_a = "quorvane.search")) {}

nb::object sparse_query_of(nb::handle sparse_result) {
  return g_module.attr("models").attr("SparseVector")("indices"_a = sparse_result.attr("indices"),
                                                      "values"_a = sparse_result.attr("values"));
}

nb::dict with_sparse_profile(nb::handle sparse_service, nb::handle filters) {
  nb::dict tagged;
  if (py::py_truthy(filters) && PyDict_Merge(tagged.ptr(), filters.ptr(), 1) < 0) throw nb::python_error();
  tagged["sparse_profile"] = sparse_service.attr("profile_version");
  return tagged;
}

}  // namespace qv::hybrid
