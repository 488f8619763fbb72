// File-contains edges: from a file vertex to the code entities the file holds.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

void add_file_contains_edge(nb::handle self, nb::handle file_path, nb::handle entity_id, nb::handle repo);
nb::object add_file_contains_edges_batch(nb::handle self, nb::handle edges);

}  // namespace qv::tarnelle
