// Shared declarations of quorvane.embeddings: the module handle, the span helper and the two
// services' bodies bound in embeddings_module.cpp.
#pragma once

#include "py/context_manager.hpp"
#include "py/coro.hpp"
#include "py/errors.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/nanobind.h>

#include <optional>

namespace qv::embeddings {

namespace nb = nanobind;
using py::Coro;
using py::is_ordinary_error;

/// The module object (lives for the life of the process). Load-time bindings (settings, the
/// tracing functions, provider_client, ...) are its attributes, looked up at every use.
extern nb::handle g_module;

/// Empty C++ sides of the Python classes; their fields are instance attributes (`_model`, ...).
struct EmbeddingService {};
struct LocalEmbeddingService {};

/// A tracing span: the host's start_span context entered as a `with` statement, and leaving
/// reports how the body ended.
class SpanScope {
 public:
  SpanScope(const char* name, nb::handle attributes);
  nb::handle span() const { return block_.value(); }
  /// The body finished: __exit__(None, None, None).
  void leave() { block_.leave(); }
  /// The body raised `error`: an Exception is recorded on the span, then __exit__ gets the
  /// error. Returns true when __exit__ suppressed it (the caller then carries on as Python does).
  bool leave_with(nb::python_error& error);

 private:
  py::WithBlock block_;
};

/// The module's `json.loads(text)`, through the native reader while that is the standard one.
nb::object json_loads(nb::handle text);

/// Both services' encode_single_async: self.encode_async([text], task=task), then its first
/// vector (span_scope.cpp).
Coro encode_single_async(nb::object self, nb::object text, nb::object task);

// EmbeddingService (provider_service.cpp)
void service_init(nb::handle self);
nb::object resolve_task_type(nb::handle self, nb::handle task);
nb::object service_encode(nb::handle self, nb::handle texts, nb::handle task);
nb::object service_encode_single(nb::handle self, nb::handle text, nb::handle task);
Coro service_encode_async(nb::object self, nb::object texts, nb::object task);

// LocalEmbeddingService and the process-wide slot (local_service.cpp)
void local_init(nb::handle self);
nb::object local_encode(nb::handle self, nb::handle texts, nb::handle task);
nb::object local_encode_single(nb::handle self, nb::handle text, nb::handle task);
Coro local_encode_async(nb::object self, nb::object texts, nb::object task);
nb::object get_embedding_service();

}  // namespace qv::embeddings
