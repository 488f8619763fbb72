// What both services share: the encode span as a `with` block over the host's start_span, the
// JSON reply reader, and encode_single_async.
#include "embeddings.hpp"

#include "py/errors.hpp"
#include "py/json_reader.hpp"

namespace qv::embeddings {

using namespace nb::literals;

SpanScope::SpanScope(const char* name, nb::handle attributes)
    : block_(g_module.attr("start_span")(name, "kind"_a = "EMBEDDING", "attributes"_a = attributes,
                                         "tracer_name"_a = "quorvane.embeddings")) {}

bool SpanScope::leave_with(nb::python_error& error) {
  // Only ordinary errors are recorded: a cancellation or an interrupt passes through unrecorded.
  if (is_ordinary_error(error)) {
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

nb::object json_loads(nb::handle text) { return py::json_loads(text, g_module.attr("json")); }

Coro encode_single_async(nb::object self, nb::object text, nb::object task) {
  nb::list one;
  one.append(text);
  nb::object vectors = co_await self.attr("encode_async")(one, "task"_a = task);
  nb::object first = nb::steal(PySequence_GetItem(vectors.ptr(), 0));
  if (!first.is_valid()) throw nb::python_error();
  co_return first;
}

}  // namespace qv::embeddings
