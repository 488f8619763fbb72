// The graph's collections, indexes and named graph, and their repair.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

void ensure_collections(nb::handle self);
void ensure_graph(nb::handle self);
void ensure_index(nb::handle self, nb::handle collection, nb::handle index);

}  // namespace qv::tarnelle
