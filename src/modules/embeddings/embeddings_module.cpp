// quorvane.embeddings: dense vectors from a remote embedding provider or the native core's local
// model, one service per process chosen by settings.
#include "clients/embedding_provider/provider_client.hpp"
#include "embeddings.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace em = qv::embeddings;

namespace qv::embeddings {
// Builds the module's attributes at import and binds two service classes with the same encoding
// interface. The C++ structs are empty, so the state of a service lives in its Python instance
// attributes, and the method bodies reach settings, client, tracing functions and logger through
// g_module. Import order matters: the client class must be bound before an instance of it is made.
// No service is built at import; get_embedding_service does that on its first call and fills the
// slot.
nb::handle g_module;
}  // namespace qv::embeddings

namespace {

using qv::py::self_of;

// Serves both classes, since each constructor writes _dimension: the provider service copies it
// from the settings, the local one measures a probe vector.
nb::object dimension_of(nb::handle self) { return self.attr("_dimension"); }

// dynamic_attr gives instances the attribute dictionary that service_init writes to; without it,
// setting _model would fail. Mind the defaults: encode_single_async assumes retrieval.query while
// the other encoders assume retrieval.passage, so the same text without a task goes out as
// RETRIEVAL_QUERY from one and RETRIEVAL_DOCUMENT from the others.
void bind_embedding_service(nb::module_& m) {
  nb::class_<em::EmbeddingService>(m, "EmbeddingService", nb::dynamic_attr(),
                                   "Dense vectors from the remote embedding provider, in batches, traced.")
      .def("__init__",
           [](em::EmbeddingService* p) {
             // nanobind hands __init__ raw storage, so the object is constructed in place before
             // self_of looks up its Python side and the fields are set.
             new (p) em::EmbeddingService();
             em::service_init(self_of(p));
           })
      .def("_resolve_task_type", &em::resolve_task_type, "task"_a.none(),
           "The provider task type of a task name (unknown names go out upper-cased).")
      .def("encode", &em::service_encode, "texts"_a.none(), "task"_a.none() = "retrieval.passage")
      .def("encode_single", &em::service_encode_single, "text"_a.none(), "task"_a.none() = "retrieval.passage")
      .def("encode_async", &em::service_encode_async, "texts"_a.none(), "task"_a.none() = "retrieval.passage")
      .def("encode_single_async", &em::encode_single_async, "text"_a.none(),
           "task"_a.none() = "retrieval.query")
      .def_prop_ro("dimension", &dimension_of, "The configured vector size (embedding_dimension).");
}

void bind_local_service(nb::module_& m) {
  nb::class_<em::LocalEmbeddingService>(m, "LocalEmbeddingService", nb::dynamic_attr(),
                                        "Dense vectors from the native core's local model.")
      .def("__init__",
           [](em::LocalEmbeddingService* p) {
             new (p) em::LocalEmbeddingService();
             em::local_init(self_of(p));
           })
      .def("encode", &em::local_encode, "texts"_a.none(), "task"_a.none() = "retrieval.passage")
      .def("encode_single", &em::local_encode_single, "text"_a.none(), "task"_a.none() = "retrieval.passage")
      .def("encode_async", &em::local_encode_async, "texts"_a.none(), "task"_a.none() = "retrieval.passage")
      .def("encode_single_async", &em::encode_single_async, "text"_a.none(),
           "task"_a.none() = "retrieval.query")
      .def_prop_ro("dimension", &dimension_of, "The length of the model's vectors, measured at construction.");
}

}  // namespace

QV_MODULE(embeddings, m) {
  qv::py::init_module(m);
  em::g_module = m;
  // Load-time bindings, looked up again at every use so a host or a test may replace them.
  m.attr("asyncio") = qv::py::py_import("asyncio");
  m.attr("json") = qv::py::py_import("json");
  m.attr("logging") = qv::py::py_import("logging");
  qv::provider::bind_provider_client(m);
  // One client instance is shared by the module; call_client fetches it by this attribute name for
  // each request, so a replacement takes effect from the next batch.
  m.attr("provider_client") = m.attr("EmbeddingProviderClient")();
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  nb::object observability = qv::py::py_import("quorvane.observability");
  m.attr("record_span_error") = observability.attr("record_span_error");
  m.attr("serialize_for_span") = observability.attr("serialize_for_span");
  m.attr("set_span_attributes") = observability.attr("set_span_attributes");
  m.attr("start_span") = observability.attr("start_span");
  m.attr("logger") = qv::py::get_logger("quorvane.embeddings");
  // Usage reporting off for the process (the client has none, so this changes nothing).
  m.attr("provider_client").attr("telemetry") = false;

  // Two names share one provider type: retrieval.passage and retrieval.document both give
  // RETRIEVAL_DOCUMENT. A name absent from the map is upper-cased by resolve_task_type,
  // punctuation kept, so "a.b" becomes "A.B".
  nb::dict task_types;
  task_types["retrieval.passage"] = "RETRIEVAL_DOCUMENT";
  task_types["retrieval.query"] = "RETRIEVAL_QUERY";
  task_types["retrieval.document"] = "RETRIEVAL_DOCUMENT";
  task_types["code_retrieval.query"] = "CODE_RETRIEVAL_QUERY";
  m.attr("_TASK_TYPE_MAP") = task_types;

  bind_embedding_service(m);
  bind_local_service(m);
  // None marks the service as not built yet; setting it back to None makes the next
  // get_embedding_service call read the provider setting again.
  m.attr("_embedding_service") = nb::none();
  m.def("get_embedding_service", &em::get_embedding_service,
        "The process-wide embedding service: local when settings.embedding_provider == 'local', "
        "else the provider service. Built on the first call and kept once built.");
  qv::py::name_coroutines(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
