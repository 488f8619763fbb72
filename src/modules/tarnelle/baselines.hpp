// File content baselines, one document per repository and path.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object file_baseline_key(nb::handle self, nb::handle repo, nb::handle file_path);
nb::object upsert_file_baseline(nb::handle self, nb::handle document);
nb::object upsert_file_baselines_batch(nb::handle self, nb::handle documents);
nb::object get_file_baseline(nb::handle self, nb::handle repo, nb::handle file_path);
nb::object delete_file_baseline(nb::handle self, nb::handle repo, nb::handle file_path);
bool move_file_baseline(nb::handle self, nb::handle repo, nb::handle old_path, nb::handle new_path);
nb::object clear_file_baselines(nb::handle self, nb::handle repo);

}  // namespace qv::tarnelle
