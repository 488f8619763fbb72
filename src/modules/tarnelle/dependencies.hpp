// Dependency lookup over the denormalised relationship labels.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

/// Names at the other end of the relationship edges whose from_name or to_name equals
/// `entity_name`, optionally one hop further; each name once. Any failure gives [].
nb::list find_dependencies(nb::handle self, nb::handle entity_name, nb::handle depth, nb::handle direction,
                           nb::handle repo);

}  // namespace qv::tarnelle
