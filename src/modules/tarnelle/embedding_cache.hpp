// The embedding cache, keyed by the caller's content hashes.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object get_cached_embeddings(nb::handle self, nb::handle content_hashes, nb::handle model);
nb::object cache_embeddings(nb::handle self, nb::handle entries);

}  // namespace qv::tarnelle
