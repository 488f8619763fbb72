// LocalEmbeddingService: dense vectors from the native core's local model, and
// get_embedding_service, which picks and keeps the one service of the process.
#include "embeddings.hpp"

#include "py/json_writer.hpp"

namespace qv::embeddings {

using namespace nb::literals;

namespace {

// Runs the local model through the native core, exchanging JSON text with it for batches and
// reading a JSON vector back for single texts. Construction checks the capability, copies the
// settings and probes the model for its dimension; later calls use the stored model name. The
// async variant runs the instance's own encode on an executor thread, and get_embedding_service
// chooses between this class and the provider one.
nb::object core() { return py::py_import("quorvane_core_py"); }

}  // namespace

void local_init(nb::handle self) {
  // The capability gate comes first: without "local_dense" nothing is read and nothing logged.
  nb::object require_capability = py::py_import("quorvane.dastrow").attr("require_capability");
  require_capability("local_dense", "local embedding");
  nb::object native = core();
  self.attr("_model_name") = py::setting(g_module, "local_embedding_model");
  self.attr("_batch_size") = py::setting(g_module, "embedding_batch_size");
  nb::object model = self.attr("_model_name");
  py::log(g_module, py::LogLevel::info, "Loading local embedding model '%s' (first run downloads ~640MB)...", model);
  // The probe loads the model; its length is the service's dimension.
  nb::object probe = json_loads(native.attr("local_embed_single")("test", model));
  // PyObject_Length returns -1 with a Python error set when the probe's result has no length; a
  // probe of 768 numbers gives dimension 768.
  Py_ssize_t dimension = PyObject_Length(probe.ptr());
  if (dimension < 0) throw nb::python_error();
  self.attr("_dimension") = nb::int_(dimension);
  py::log(g_module, py::LogLevel::info, "Local embedding model loaded: model=%s, dimension=%d", model,
          self.attr("_dimension"));
}

// The task is accepted for the shared interface and ignored. Empty or None texts return a new list
// before the core is imported.
nb::object local_encode(nb::handle self, nb::handle texts, nb::handle) {
  if (!py::py_truthy(texts)) return nb::list();
  nb::object native = core();
  nb::dict request;
  request["texts"] = texts;
  request["model"] = self.attr("_model_name");
  request["batch_size"] = self.attr("_batch_size");
  nb::object reply = native.attr("local_embed_batch")(py::json_dumps_str(request));
  nb::object parsed = json_loads(reply);
  nb::object vectors = nb::steal(PyObject_GetItem(parsed.ptr(), nb::str("vectors").ptr()));
  if (!vectors.is_valid()) throw nb::python_error();
  return vectors;
}

nb::object local_encode_single(nb::handle self, nb::handle text, nb::handle) {
  nb::object native = core();
  return json_loads(native.attr("local_embed_single")(text, self.attr("_model_name")));
}

// get_running_loop raises outside a running event loop. Looking up encode on self means a subclass
// override or a replaced attribute is what runs on the worker thread.
Coro local_encode_async(nb::object self, nb::object texts, nb::object task) {
  nb::object loop = g_module.attr("asyncio").attr("get_running_loop")();
  nb::object vectors = co_await loop.attr("run_in_executor")(nb::none(), self.attr("encode"), texts, task);
  co_return vectors;
}

// The provider setting counts just while the slot is None; changing it afterwards does not swap
// the service.
nb::object get_embedding_service() {
  nb::object current = g_module.attr("_embedding_service");
  if (!current.is_none()) return current;
  nb::object provider = py::setting(g_module, "embedding_provider");
  bool local = py::py_eq(provider, nb::str("local"));
  nb::object service = g_module.attr(local ? "LocalEmbeddingService" : "EmbeddingService")();
  // Stored after the constructor has returned, so a failed construction leaves None in place and
  // the next call tries again.
  g_module.attr("_embedding_service") = service;
  return service;
}

}  // namespace qv::embeddings
