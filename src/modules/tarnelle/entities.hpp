// Code entities: the single upsert, the fenced batch upsert and the fence recorded alone,
// StaleFenceTokenError.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

nb::object create_stale_fence_token_error(nb::handle module);
nb::str upsert_entity(nb::handle self, nb::handle entity);
nb::object upsert_entities_with_fencing(nb::handle self, nb::handle repo, nb::handle entities, nb::handle lock_token,
                                        nb::handle lock_owner_id);
nb::bool_ record_fence(nb::handle self, nb::handle repo, nb::handle lock_token, nb::handle lock_owner_id);

}  // namespace qv::tarnelle
