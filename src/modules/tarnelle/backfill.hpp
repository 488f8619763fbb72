// Import-source backfill: "imports" edges whose source label is an absolute path are written
// again from the repository-relative file that states them.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

/// True when str(value or "").strip() begins with "/" or with a drive letter, ":" and a slash
/// or backslash.
bool is_absolute_filesystem_path(nb::handle self, nb::handle value);

/// Rewrites up to `limit` (at least 1) such edges; returns the five counts of the run.
nb::dict backfill_import_relationship_sources(nb::handle self, nb::handle repo, nb::handle limit);

}  // namespace qv::tarnelle
