// The search span as a `with` block over the host's start_span.
#include "hybrid.hpp"

#include <exception>

namespace qv::hybrid {

using namespace nb::literals;

namespace {

/// A traceback may be absent (an error raised from C++ that never passed through Python code).
nb::object or_none(nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); }

}  // namespace

SearchSpan::SearchSpan(nb::handle attributes) {
  nb::object manager = g_module.attr("start_span")("search.hybrid", "kind"_a = "RETRIEVER",
                                                   "attributes"_a = attributes, "tracer_name"_a = "quorvane.search");
  nb::handle type = nb::handle((PyObject*)Py_TYPE(manager.ptr()));
  nb::object exit = type.attr("__exit__");
  nb::object enter = type.attr("__enter__");
  span_ = enter(manager);
  exit_ = nb::steal(PyMethod_New(exit.ptr(), manager.ptr()));
  if (!exit_.is_valid()) throw nb::python_error();
}

void SearchSpan::leave() { exit_(nb::none(), nb::none(), nb::none()); }

bool SearchSpan::leave_with(nb::python_error& error) {
  return py::py_truthy(exit_(or_none(error.type()), or_none(error.value()), or_none(error.traceback())));
}


nb::object sparse_query_of(nb::handle sparse_result) {
  return g_module.attr("models").attr("SparseVector")("indices"_a = sparse_result.attr("indices"),
                                                      "values"_a = sparse_result.attr("values"));
}

}  // namespace qv::hybrid
