// Replies of the Qdrant REST API read into the client's results and errors: the "result" of a
// 2xx reply as the endpoint's reply models, UnexpectedResponse for any other status (with the
// client's secrets taken out), ResponseHandlingException for a body that is not the promised
// JSON, AssertionError as qdrant-client's for a reply without a result. Needs the GIL; no I/O.
#pragma once

#include "clients/http/http_client.hpp"
#include "clients/qdrant/qdrant_endpoints.hpp"
#include "core/secret_scrub.hpp"

#include <nanobind/nanobind.h>

namespace qv::qdrant {

namespace nb = nanobind;

/// Creates UnexpectedResponse and ResponseHandlingException (once per process).
void create_error_types();

/// What the reply to a call of `endpoint` stands for, or the client's error for it.
nb::object read_reply(const Endpoint& endpoint, const core::SecretScrubber& secrets, http::Response& response);

}  // namespace qv::qdrant
