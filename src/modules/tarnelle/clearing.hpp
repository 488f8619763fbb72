// Index clearing: one repository, every index collection, or dependency edges.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object clear_repo_index_data(nb::handle self, nb::handle repo, nb::handle clear_commits,
                                 nb::handle clear_repo_metadata);
nb::object clear_all_index_data(nb::handle self);
nb::object clear_repo_dependency_edges(nb::handle self, nb::handle repo, nb::handle include_incoming);

}  // namespace qv::tarnelle
