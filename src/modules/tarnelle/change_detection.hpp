// The change-detection state document of each repository.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

void save_change_detection_state(nb::handle self, nb::handle repo, nb::handle stat_cache, nb::handle trie,
                                 nb::handle root_hash, nb::handle scan_config_fingerprint);
nb::object load_change_detection_state(nb::handle self, nb::handle repo);

}  // namespace qv::tarnelle
