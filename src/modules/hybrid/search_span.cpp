// The search span as a `with` block over the host's start_span, and error helpers.
#include "hybrid.hpp"

#include <exception>

namespace qv::hybrid {

using namespace nb::literals;

SearchSpan::SearchSpan(nb::handle attributes)
    : block_(g_module.attr("start_span")("search.hybrid", "kind"_a = "RETRIEVER", "attributes"_a = attributes,
                                         "tracer_name"_a = "quorvane.search")) {}

nb::python_error current_python_error() {
  try {
    throw;
  } catch (nb::python_error& e) {
    return std::move(e);
  } catch (nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      default: break;
    }
    PyErr_SetString(type, e.what());
    return nb::python_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
    return nb::python_error();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nb::python_error();
  }
}

nb::object sparse_query_of(nb::handle sparse_result) {
  return g_module.attr("models").attr("SparseVector")("indices"_a = sparse_result.attr("indices"),
                                                      "values"_a = sparse_result.attr("values"));
}

}  // namespace qv::hybrid
