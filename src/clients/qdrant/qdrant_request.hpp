// The REST request of one endpoint call: path with its query string, and JSON body, written from
// the endpoint's table row and the call's values. Needs the GIL; no I/O.
#pragma once

#include "clients/qdrant/qdrant_endpoints.hpp"

#include <nanobind/nanobind.h>

#include <string>

namespace qv::qdrant {

namespace nb = nanobind;

struct WrittenRequest {
  std::string path;     ///< "/collections/..." with the query string, percent-encoded
  std::string body;     ///< empty for an endpoint without a body
  double timeout = -1;  ///< the request's own time limit in seconds; < 0: the client's
};

/// Writes the request of `endpoint` from `values`, one per entry of `endpoint.params` in that
/// order (None for a parameter not given). Raises what the model writer raises for a value it cannot send.
WrittenRequest write_request(const Endpoint& endpoint, const nb::object* values);

/// One path segment or query value, percent-encoded from str(value)'s UTF-8.
std::string path_segment(nb::handle value);

}  // namespace qv::qdrant
