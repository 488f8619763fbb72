// Relationship edges: their keys, statuses and writers.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

// Turns relationships into edges: the canonical source and both resolved ends form a document
// stored under a key derived from repository, file, line, names and type, so a repeated write
// updates the edge.
nb::object canonical_relationship_from_entity(nb::handle self, nb::handle from_entity, nb::handle rel_type,
                                              nb::handle file_path);
nb::str relationship_edge_key(nb::handle self, nb::handle repo, nb::handle file_path, nb::handle line,
                              nb::handle from_entity, nb::handle rel_type, nb::handle to_entity);
void add_relationship(nb::handle self, nb::handle from_entity, nb::handle to_entity, nb::handle rel_type,
                      nb::handle metadata, nb::handle from_vertex_id, nb::handle to_vertex_id);
// Returns how many edges were inserted or updated; items that cannot be prepared are skipped, and
// a failed query gives 0.
nb::object add_relationships_batch(nb::handle self, nb::handle relationships, nb::handle repo);
nb::str relationship_resolution_status(nb::handle self, nb::handle from_kind, nb::handle to_kind, nb::handle rel_type);

}  // namespace qv::tarnelle
