// Relationship cleanup. Each operation is one AQL statement; nothing is caught here.
#include "cleanup.hpp"

#include "maintenance_support.hpp"
#include "tarnelle.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace {

// Edges of every repository keep a vertex alive: the repository scope applies to the vertices.
// Each existence test stops at the first edge found (persistent indexes on _from and _to).
constexpr const char *kRemoveOrphanSymbols =
    "FOR s IN symbol_nodes\n"
    "FILTER @repo == null OR s.repo == @repo\n"
    "LET has_inbound = LENGTH((FOR e IN relationships FILTER e._to == s._id LIMIT 1 RETURN 1)) > 0\n"
    "LET has_outbound = LENGTH((FOR e IN relationships FILTER e._from == s._id LIMIT 1 RETURN 1)) > 0\n"
    "FILTER !has_inbound AND !has_outbound\n"
    "LIMIT @limit\n"
    "REMOVE s IN symbol_nodes\n"
    "RETURN OLD._key";

constexpr const char *kRemoveEdgesOnLines =
    "FOR rel IN relationships\n"
    "FILTER rel.file == @file\n"
    "FILTER @repo == null OR rel.repo == @repo\n"
    "FILTER rel.line != null\n"
    "LET in_range = (FOR r IN @ranges FILTER rel.line >= r.start AND rel.line <= r.end LIMIT 1 RETURN 1)\n"
    "FILTER LENGTH(in_range) > 0\n"
    "REMOVE rel IN relationships\n"
    "RETURN 1";

/// One inclusive range: start raised to 1, end raised to start.
nb::dict line_range(nb::handle item) {
  auto [first, last] = qv::py::py_unpack_pair(item);
  nb::object one = nb::int_(1);
  nb::object start = py_int(first);
  if (py_compare(start, one, Py_LT)) start = one;
  nb::object end = py_int(last);
  if (py_compare(end, start, Py_LT)) end = start;
  nb::dict range;
  range["start"] = start;
  range["end"] = end;
  return range;
}

}  // namespace

nb::object cleanup_orphan_symbol_nodes(nb::handle self, nb::handle repo, nb::handle limit) {
  nb::dict binds;
  binds["repo"] = repo;
  binds["limit"] = at_least_one(limit);
  nb::object removed = aql_list(self, kRemoveOrphanSymbols, binds);
  return nb::int_(nb::len(removed));
}

nb::object delete_relationships_by_file_and_line_ranges(nb::handle self, nb::handle file_path,
                                                        nb::handle line_ranges, nb::handle repo) {
  nb::list ranges;
  for (nb::handle item : line_ranges) list_append(ranges, line_range(item));
  if (nb::len(ranges) == 0) return nb::int_(0);
  nb::dict binds;
  binds["file"] = file_path;
  binds["repo"] = repo;
  binds["ranges"] = ranges;
  nb::object removed = aql_list(self, kRemoveEdgesOnLines, binds);
  return nb::int_(nb::len(removed));
}

}  // namespace qv::tarnelle
