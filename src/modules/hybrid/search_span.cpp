// The search span as a `with` block over the host's start_span.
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

}  // namespace qv::hybrid
