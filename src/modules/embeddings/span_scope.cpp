// The encode span as a `with` block over the host's start_span, and the JSON reply reader.
#include "embeddings.hpp"

#include "py/errors.hpp"

namespace qv::embeddings {

using namespace nb::literals;

namespace {

/// A traceback may be absent (an error raised from C++ that never passed through Python code).
nb::object or_none(nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); }

nb::object exit_args_call(const nb::object& exit, nb::python_error& e) {
  return exit(or_none(e.type()), or_none(e.value()), or_none(e.traceback()));
}

}  // namespace

SpanScope::SpanScope(const char* name, nb::handle attributes) {
  nb::object manager = g_module.attr("start_span")(name, "kind"_a = "EMBEDDING", "attributes"_a = attributes,
                                                   "tracer_name"_a = "quorvane.embeddings");
  // As the with statement: both methods are looked up on the type, __exit__ before __enter__ runs.
  nb::handle type = nb::handle((PyObject*)Py_TYPE(manager.ptr()));
  nb::object exit = type.attr("__exit__");
  nb::object enter = type.attr("__enter__");
  span_ = enter(manager);
  exit_ = nb::steal(PyMethod_New(exit.ptr(), manager.ptr()));
  if (!exit_.is_valid()) throw nb::python_error();
}

void SpanScope::leave() { exit_(nb::none(), nb::none(), nb::none()); }

bool SpanScope::leave_with(nb::python_error& error) {
  // Only ordinary errors are recorded: a cancellation or an interrupt passes through unrecorded.
  if (error.matches(PyExc_Exception)) {
    try {
      g_module.attr("record_span_error")(span_, error.value());
    } catch (nb::python_error& failure) {
      // The recorder's own error replaces the first one, which stays as its context.
      PyException_SetContext(failure.value().ptr(), nb::borrow(error.value()).release().ptr());
      if (py::py_truthy(exit_args_call(exit_, failure))) return true;
      throw;
    }
  }
  return py::py_truthy(exit_args_call(exit_, error));
}

nb::object json_loads(nb::handle text) { return py::json_loads(text, g_module.attr("json")); }

}  // namespace qv::embeddings
