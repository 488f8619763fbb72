// Native asynchronous Qdrant client over the REST API, with the method names and keywords
// of qdrant-client's AsyncQdrantClient for the operations the system uses. Requests are
// written straight to JSON (vectors in the shortest float32 text), replies parsed into the
// light model types of qdrant_models.hpp. Runs on the host's event loop (http_client.hpp).
#pragma once

#include "clients/http/http_client.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

namespace qv::qdrant {

namespace nb = nanobind;

struct ClientState {
  std::shared_ptr<http::Client> http;
  std::string base;     ///< scheme://host:port[/prefix], no user-info, no trailing "/"
  std::string api_key;  ///< sent as the "api-key" header; never shown
};

/// Defines (once per process) and sets on `m`: AsyncQdrantClient, the `models` namespace
/// (a submodule of `m`), UnexpectedResponse and ResponseHandlingException, and the HTTP
/// error classes.
void bind_qdrant_client(nb::module_& m);

/// The error classes.
nb::handle unexpected_response_error();
nb::handle response_handling_error();

}  // namespace qv::qdrant
