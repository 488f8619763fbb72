// The binding of ArangoDBClient, the client of src/clients/arango, with its nested handle and error classes.
// Operations take the ArangoClient instance as `self` (see tarnelle.hpp).
#pragma once

#include "tarnelle.hpp"

namespace qv::tarnelle {

namespace nb = nanobind;

void bind_arango_client(nb::module_& m);

}  // namespace qv::tarnelle
