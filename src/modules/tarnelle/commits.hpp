// Commit documents and their commit-to-file and entity-to-commit edges.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object commit_key(nb::handle self, nb::handle commit_sha, nb::handle repo);
nb::object upsert_commit(nb::handle self, nb::handle commit);
nb::object get_commit(nb::handle self, nb::handle commit_sha, nb::handle repo);
bool update_commit_summary(nb::handle self, nb::handle commit_sha, nb::handle summary, nb::handle embedding,
                           nb::handle repo);
void add_commit_file_edge(nb::handle self, nb::handle commit_sha, nb::handle file_path, nb::handle repo);
void add_modified_in_edges(nb::handle self, nb::handle file_path, nb::handle commit_sha, nb::handle repo);

}  // namespace qv::tarnelle
