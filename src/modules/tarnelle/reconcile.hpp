// Relationship endpoint reconciliation: stale edge ends are resolved again by name.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

/// Re-resolves dangling, kind-less and symbol-parked edges of one repository (none: all);
/// returns the number of edges rewritten.
nb::object reconcile_relationship_endpoints(nb::handle self, nb::handle repo, nb::handle limit);

/// The incremental form: edges of changed files, edges naming impacted entities and, optionally,
/// dangling or metadata-less edges; returns the counts per outcome and per reason.
nb::dict reconcile_relationship_endpoints_scoped(nb::handle self, nb::handle repo, nb::handle changed_files,
                                                 nb::handle impacted_names, nb::handle include_dangling,
                                                 nb::handle limit);

}  // namespace qv::tarnelle
