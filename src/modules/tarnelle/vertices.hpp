// File and symbol vertices, and the resolution of relationship endpoints to vertices.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include "tarnelle.hpp"

namespace qv::tarnelle {

namespace nb = nanobind;

nb::str base_entity_name(nb::handle self, nb::handle entity_name);
nb::str file_key(nb::handle self, nb::handle file_path, nb::handle repo);
nb::str file_vertex_id(nb::handle self, nb::handle file_path, nb::handle repo);
/// The stored form of a new file vertex: `_key`, the `path` it is for and, when given, `repo`.
nb::dict file_vertex_document(nb::handle key, nb::handle path, nb::handle repo);
nb::object ensure_file_node(nb::handle self, nb::handle file_path, nb::handle repo);
nb::object get_indexed_file_paths(nb::handle self, nb::handle repo);
nb::str symbol_key(nb::handle self, nb::handle symbol_name, nb::handle repo, nb::handle kind);
nb::object ensure_symbol_node(nb::handle self, nb::handle symbol_name, nb::handle repo, nb::handle kind);
nb::object entity_candidates(nb::handle self, nb::handle entity_name, nb::handle repo, nb::handle file_path,
                             nb::handle limit);
nb::object resolve_entity_vertex(nb::handle self, nb::handle entity_name, nb::handle repo, nb::handle file_hint);
nb::object resolve_relationship_endpoint(nb::handle self, nb::handle endpoint, nb::handle entity_name,
                                         nb::handle rel_type, nb::handle repo, nb::handle file_path,
                                         nb::handle explicit_vertex_id);

struct ResolutionMemo;
/// Reads the candidates of every entity name in `items` in one query into the batch's memo; on any
/// failure the memo stays without them and each lookup asks on its own, as it would without it.
void prefetch_candidates(nb::handle self, ResolutionMemo& memo, nb::handle items, nb::handle repo);

}  // namespace qv::tarnelle
