// Entity lookups and listings.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

// Finds entities by key, name or file and answers with documents, sets of names or a plain bool,
// leaving the stored data unchanged.
nb::object get_entity(nb::handle self, nb::handle entity_id);
nb::object get_entity_by_name(nb::handle self, nb::handle name, nb::handle file, nb::handle repo);
bool entity_exists(nb::handle self, nb::handle name, nb::handle repo);
// Matches by base name too: "src/a.py" counts as present when an entity is stored under
// "lib/a.py".
bool file_exists_in_entities(nb::handle self, nb::handle file_path, nb::handle repo);
nb::object get_entity_base_names_by_file(nb::handle self, nb::handle file_path, nb::handle repo);
// max_text_length matters only when include_text is truthy.
nb::object get_entities_by_file(nb::handle self, nb::handle file_path, nb::handle repo, nb::handle entity_types,
                                nb::handle limit, nb::handle offset, nb::handle include_text,
                                nb::handle max_text_length);
nb::object get_entity_records_by_file(nb::handle self, nb::handle file_path, nb::handle repo, nb::handle limit);

}  // namespace qv::tarnelle
