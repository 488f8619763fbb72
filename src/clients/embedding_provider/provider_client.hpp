// The embedding-provider client: a blocking call (libcurl, GIL released) and a coroutine on the
// event loop's HTTP client, each sending one batch of texts to the provider the model name picks,
// with retries and back-off on time-outs, dropped connections, 429 and 5xx. Replies come back as an EmbeddingResponse whose
// `data` items hold "embedding", one per text in input order. Needs the GIL except in transfers.
#pragma once

#include "clients/embedding_provider/provider_api.hpp"
#include "clients/http/blocking_session.hpp"
#include "py/coro.hpp"

#include <nanobind/nanobind.h>

#include <memory>

namespace qv::http {
class Client;
}  // namespace qv::http

namespace qv::provider {

namespace nb = nanobind;

/// Options of the blocking call's session: 8 idle connections, replies of at most
/// http::reply_limit() (256 MiB, decoded), compression asked for.
http::SessionOptions session_options();

/// The C++ side of EmbeddingProviderClient; `telemetry` and other attributes live in its __dict__.
struct ProviderClient {
  /// The blocking call's connections; replies are asked for compressed, and bounded decoded.
  std::shared_ptr<http::BlockingSession> session = std::make_shared<http::BlockingSession>(session_options());
  double backoff_base = 0.5;  ///< seconds before the first retry; doubled for each further one
  double backoff_max = 8.0;   ///< longest wait between two attempts
  std::shared_ptr<http::Client> http;  ///< the loop client of the coroutine call, made on first use
  bool telemetry = false;     ///< usage reporting; the client has none, so the switch changes nothing
  ScrubberCache scrubbers;    ///< the scrubber of the credentials the calls send, built once for them
};

/// What a call returns: `data` (list of {"embedding", "index"} maps) and the model name used.
struct EmbeddingResponse {
  nb::list data;
  nb::object model;
};

/// Registers EmbeddingProviderClient, EmbeddingResponse and EmbeddingProviderError on `m`.
void bind_provider_client(nb::module_& m);

/// EmbeddingProviderError (a RuntimeError with `status_code`), created by bind_provider_client.
nb::handle provider_error();

}  // namespace qv::provider
