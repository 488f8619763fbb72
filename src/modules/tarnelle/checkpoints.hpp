// Indexing checkpoints, one per repository.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

void save_indexing_checkpoint(nb::handle self, nb::handle repo, nb::handle batch_index, nb::handle files_completed,
                              nb::handle stats, nb::handle tree_hash, nb::handle head_sha,
                              nb::handle rust_checkpoint, nb::handle generation_id);
nb::object get_indexing_checkpoint(nb::handle self, nb::handle repo);
void delete_indexing_checkpoint(nb::handle self, nb::handle repo);

}  // namespace qv::tarnelle
