// Search hits of a query reply: the maps the vector store hands to its callers ("id" as text,
// "score", then every payload entry), read straight from the reply's JSON, or shaped from reply
// objects when another client answered. No I/O.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace qv::qdrant {

namespace nb = nanobind;

/// The hit maps of a query reply body ({"result": {"points": [...]}}), one per point in reply
/// order, without building the points themselves. Returns an invalid object (no error set) when
/// the body does not have that plain shape (or holds numbers the fast reader refuses): the caller
/// then reads the reply the general way. `capacity` leaves qv::py::json_padding() spare bytes.
nb::object hits_from_body(const char* data, std::size_t size, std::size_t capacity);

/// The hit maps of a reply object whose `points` carry `id`, `score` and `payload` (any client).
nb::list hits_from_reply(nb::handle reply);

}  // namespace qv::qdrant
