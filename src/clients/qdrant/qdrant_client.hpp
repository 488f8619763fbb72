// Native asynchronous Qdrant client over the REST API, with the method names and keywords
// of qdrant-client's AsyncQdrantClient for the operations the system uses. Requests are
// written straight to JSON (vectors in the shortest float32 text), replies parsed into the
// light model types of qdrant_models.hpp. Runs on the host's event loop (http_client.hpp).
#pragma once

#include "clients/http/http_client.hpp"
#include "core/secret_scrub.hpp"
#include "py/coro.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

namespace qv::qdrant {

namespace nb = nanobind;

struct ClientState {
  std::shared_ptr<http::Client> http;
  std::string base;     ///< scheme://host:port[/prefix], no user-info, no trailing "/"
  std::string api_key;  ///< sent as the "api-key" header; never shown
  core::SecretScrubber secrets;  ///< the API key and the URL's credentials, kept out of errors
};

/// Seconds a request may take when the client is made without `timeout` (qdrant-client's default).
inline constexpr double kDefaultTimeout = 5;

/// Defines (once per process) and sets on `m`: AsyncQdrantClient, the `models` namespace
/// (a submodule of `m`), UnexpectedResponse and ResponseHandlingException, and the HTTP
/// error classes.
void bind_qdrant_client(nb::module_& m);

/// True when `client` is this library's AsyncQdrantClient and its query_points is the class's
/// own (not replaced by a host or a test), so query_hits answers as query_points would.
bool is_native_client(nb::handle client);

/// client.query_points(collection_name, query=, using=, prefetch=, query_filter=, limit=,
/// with_payload=True) answered as the list of search-hit maps (qdrant_hits.hpp) instead of a
/// QueryResponse. Only for a client that is_native_client accepts; errors as query_points.
py::Coro query_hits(nb::object client, nb::object collection_name, nb::object query, nb::object using_,
                    nb::object prefetch, nb::object query_filter, nb::object limit);

/// The error classes.
nb::handle unexpected_response_error();
nb::handle response_handling_error();

}  // namespace qv::qdrant
