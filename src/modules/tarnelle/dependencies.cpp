// Dependency lookup: compares the stored from_name/to_name labels for equality; it neither follows
// _from/_to nor traverses the named graph. Reads only; every failure reads as "no dependencies".
#include "dependencies.hpp"

#include <string>

#include "maintenance_support.hpp"
#include "tarnelle.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {


namespace {

// A lookup is assembled from these fragments: the loop, an optional repository filter, then one
// direction's filter and RETURN. Each form returns name, relationship, file and path_length, so
// the second hop and the de-duplication can treat rows alike whichever direction was asked for.
constexpr const char *kForRelationships = "FOR r IN relationships\n";
constexpr const char *kRepoFilter = "FILTER r.repo == @repo\n";
constexpr const char *kOutbound =
    "FILTER r.from_name == @name\n"
    "RETURN {name: r.to_name, relationship: r.type, file: r.file, path_length: 1}";
constexpr const char *kInbound =
    "FILTER r.to_name == @name\n"
    "RETURN {name: r.from_name, relationship: r.type, file: r.file, path_length: 1}";
// The direction is relative to the name bound for that query, so on a second-hop row it is
// relative to the intermediate name. An edge with the same name at both ends counts as outbound.
constexpr const char *kEitherWay =
    "FILTER r.from_name == @name OR r.to_name == @name\n"
    "RETURN {name: r.from_name == @name ? r.to_name : r.from_name, relationship: r.type, file: r.file, "
    "direction: r.from_name == @name ? \"outbound\" : \"inbound\", path_length: 1}";

std::string dependency_query(nb::handle direction, bool scoped) {
  std::string aql = kForRelationships;
  // The text mentions @repo only when a repository is given, under the same condition as in
  // dependency_binds. The two must change together, because ArangoDB refuses both an undeclared
  // and a missing bind parameter.
  if (scoped) aql += kRepoFilter;
  // Only the exact upper-case words pick a one-way form; anything else ("ANY", "outbound") is both ways.
  if (PyUnicode_Check(direction.ptr()) && py::py_eq(direction, nb::str("OUTBOUND"))) {
    aql += kOutbound;
  } else if (PyUnicode_Check(direction.ptr()) && py::py_eq(direction, nb::str("INBOUND"))) {
    aql += kInbound;
  } else {
    aql += kEitherWay;
  }
  return aql;
}

nb::dict dependency_binds(nb::handle name, nb::handle repo) {
  nb::dict binds;
  binds["name"] = name;
  if (!repo.is_none()) binds["repo"] = repo;
  return binds;
}

/// Second hop: the same query once per leading first-hop row (before de-duplication), rows
/// marked with path_length 2.
nb::list second_hop(nb::handle self, const std::string &aql, nb::handle first, nb::handle repo) {
  // The limit caps how many first-hop rows are expanded, and so the number of extra queries: with
  // a limit of 5 and 8 rows, 5 queries run. It does not cap the rows returned.
  nb::object limit = setting("graph_results_limit");
  nb::object stop = nb::steal(PySlice_New(nullptr, limit.ptr(), nullptr));
  if (!stop.is_valid()) throw nb::python_error();
  nb::object leading = nb::steal(PyObject_GetItem(first.ptr(), stop.ptr()));
  if (!leading.is_valid()) throw nb::python_error();
  nb::list found;
  for (nb::handle row : leading) {
    nb::object rows = aql_dicts(self, aql.c_str(), dependency_binds(row["name"], repo));
    for (nb::handle hop : rows) {
      // The query text is shared by both hops and yields 1 here, so the value is overwritten.
      hop["path_length"] = nb::int_(2);
      list_append(found, hop);
    }
  }
  return found;
}

/// Keeps the first row of each name, in order.
nb::list unique_by_name(nb::handle rows) {
  nb::object seen = nb::steal(PySet_New(nullptr));
  if (!seen.is_valid()) throw nb::python_error();
  nb::list kept;
  for (nb::handle row : rows) {
    nb::object name = py_get(row, "name");
    int known = PySet_Contains(seen.ptr(), name.ptr());
    if (known < 0) throw nb::python_error();
    if (known) continue;
    if (PySet_Add(seen.ptr(), name.ptr()) < 0) throw nb::python_error();
    // First-hop rows come first in the input, so a name reachable both ways keeps its path_length
    // 1 row.
    list_append(kept, row);
  }
  return kept;
}

}  // namespace

nb::list find_dependencies(nb::handle self, nb::handle entity_name, nb::handle depth, nb::handle direction,
                           nb::handle repo) {
  const std::string aql = dependency_query(direction, !repo.is_none());
  try {
    nb::object first = aql_dicts(self, aql.c_str(), dependency_binds(entity_name, repo));
    nb::object hops = depth.is_none() ? setting("graph_depth_limit") : nb::borrow(depth);
    PyObject *copy = PySequence_List(first.ptr());
    if (!copy) throw nb::python_error();
    nb::list combined = nb::steal<nb::list>(copy);
    // Any depth of 2 or more adds exactly one further hop, so 5 gives the same result as 2.
    if (py_compare(hops, nb::int_(2), Py_GE) && nb::len(combined) > 0) {
      nb::list further = second_hop(self, aql, first, repo);
      for (nb::handle row : further) list_append(combined, row);
    }
    return unique_by_name(combined);
  } catch (nb::python_error &e) {
    if (!is_ordinary_error(e)) throw;
    return nb::list();
  }
}

}  // namespace qv::tarnelle
