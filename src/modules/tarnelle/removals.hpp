// Removal of a file's entities (or of entities by id) and path moves.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object delete_entities_by_file(nb::handle self, nb::handle file_path, nb::handle repo);
nb::object delete_entities_by_ids(nb::handle self, nb::handle entity_ids);
nb::object update_entity_path(nb::handle self, nb::handle old_path, nb::handle new_path, nb::handle repo);

}  // namespace qv::tarnelle
