// Graph counts and diagnostics: read-only reports computed inside the database.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object count_entities(nb::handle self, nb::handle repo);
nb::dict get_entity_counts_by_repo(nb::handle self, nb::handle repo);
nb::object count_imports_with_absolute_from_name(nb::handle self, nb::handle repo);
nb::dict get_imports_with_absolute_from_name_counts_by_repo(nb::handle self, nb::handle repo);
nb::object count_dangling_relationships(nb::handle self, nb::handle repo);
nb::dict get_dangling_relationship_counts_by_repo(nb::handle self, nb::handle repo);
nb::object count_invalid_relationship_metadata(nb::handle self, nb::handle repo);
nb::dict get_invalid_relationship_metadata_counts_by_repo(nb::handle self, nb::handle repo);

/// Edge counts per (file, confidence) of one repository (none: edges stored without one).
nb::object get_relationship_confidence_by_file(nb::handle self, nb::handle repo, nb::handle file_paths);

/// Document counts of code_entities, symbol_nodes, commits, relationships and repos.
nb::dict get_stats(nb::handle self);

}  // namespace qv::tarnelle
