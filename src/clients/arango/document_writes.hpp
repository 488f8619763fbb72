// Reads and writes by key through a collection handle's Python methods (`has`, `get`, `update`,
// `insert`), so a store works with the client's Collection or any object a host or a test puts in
// its place. Needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace qv::arango {

namespace nb = nanobind;

/// `doc` without the `_id` and `_rev` of an earlier read (a copy when it has them), so that an
/// update names the document by its `_key` and checks no stale revision.
nb::object named_by_key(nb::handle doc);

/// The collection handle's `update(doc)` (named by its `_key`) when `has(key)` is true, else
/// `insert(doc)`: the write-by-key that the stores use for documents and edges.
void update_or_insert(nb::handle collection, nb::handle key, nb::handle doc);

/// What `get(key)` gives when `has(key)` is true, nullopt when it is false. The client's own
/// Collection answers both from one GET, so a found document crosses the wire once; any other
/// handle (a subclass included) is asked through its `has` and then its `get`.
std::optional<nb::object> read_if_present(nb::handle collection, nb::handle key);

}  // namespace qv::arango
