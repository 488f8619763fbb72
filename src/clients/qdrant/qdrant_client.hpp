// Native asynchronous Qdrant client over the REST API, with the method names and keywords
// of qdrant-client's AsyncQdrantClient for the operations the system uses. Each method is a row
// of the endpoint table (qdrant_endpoints.hpp) served by one call: the request written straight
// to JSON (vectors in the shortest float32 text), the reply read into the light model types of
// qdrant_models.hpp. Runs on the host's event loop (http_client.hpp).
#pragma once

#include "clients/http/http_client.hpp"
#include "core/secret_scrub.hpp"
#include "py/coro.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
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
/// own (not replaced by a host or a test), so query_points_read answers as query_points would.
bool is_native_client(nb::handle client);

/// Takes the class's query_points as it stands now as its own: the module that binds the client
/// calls it once its initialisation (which wraps methods in their stub's documentation) is done.
void adopt_client_methods();

/// Reads a 2xx reply body in the caller's own shape; an invalid object (no error set) leaves the
/// reply to the client's own reading. `capacity` leaves qv::py::json_padding() spare bytes.
using BodyReader = nb::object (*)(const char* data, std::size_t size, std::size_t capacity);

/// client.query_points(**keywords) for a client that is_native_client accepts, whose 2xx reply
/// goes to `reader` first; what `reader` declines becomes the QueryResponse. Errors as query_points.
py::Coro query_points_read(nb::object client, nb::dict keywords, BodyReader reader);

/// The error classes.
nb::handle unexpected_response_error();
nb::handle response_handling_error();

}  // namespace qv::qdrant
