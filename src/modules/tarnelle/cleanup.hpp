// Relationship cleanup: orphaned symbol vertices and a file's edges on given line ranges.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

/// Removes up to `limit` (at least 1) symbol vertices of the repository that no relationship
/// edge touches; returns how many were removed. Database errors reach the caller.
nb::object cleanup_orphan_symbol_nodes(nb::handle self, nb::handle repo, nb::handle limit);

/// Removes the relationship edges of `file_path` whose line lies in one of the inclusive
/// (start, end) ranges; returns how many were removed. Bad ranges raise before any removal.
nb::object delete_relationships_by_file_and_line_ranges(nb::handle self, nb::handle file_path,
                                                        nb::handle line_ranges, nb::handle repo);

}  // namespace qv::tarnelle
