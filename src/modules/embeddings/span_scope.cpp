// The encode span as a `with` block over the host's start_span, and the JSON reply reader.
#include "embeddings.hpp"

#include "py/json_reader.hpp"

namespace qv::embeddings {

using namespace nb::literals;

SpanScope::SpanScope(const char* name, nb::handle attributes)
    : block_(g_module.attr("start_span")(name, "kind"_a = "EMBEDDING", "attributes"_a = attributes,
                                         "tracer_name"_a = "quorvane.embeddings")) {}

bool SpanScope::leave_with(nb::python_error& error) {
  // Only ordinary errors are recorded: a cancellation or an interrupt passes through unrecorded.
  if (error.matches(PyExc_Exception)) {
    try {
      g_module.attr("record_span_error")(span(), error.value());
    } catch (nb::python_error& failure) {
      // The recorder's own error replaces the first one, which stays as its context.
      PyException_SetContext(failure.value().ptr(), nb::borrow(error.value()).release().ptr());
      if (block_.leave_with(failure)) return true;
      throw;
    }
  }
  return block_.leave_with(error);
}

nb::object json_loads(nb::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    try {
      return py::json_read(py::py_utf8(text));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
  }
  return g_module.attr("json").attr("loads")(text);
}

}  // namespace qv::embeddings
