// Graph counts and diagnostics. Every report is one query (or one count per collection); nothing
// is caught, so an unconnected store or a missing collection reaches the caller.
#include "diagnostics.hpp"

#include <string>

#include "maintenance_support.hpp"
#include "tarnelle.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace {

/// One selection of the counting family: the scanned collection and the filter lines that follow
/// the repository scope (the loop variable is `d`).
struct Selection {
  // Spliced into the query text rather than bound, so it must stay a constant and never come from
  // a caller.
  const char *collection;
  // Non-empty text must end in a newline, since the COLLECT or LET that follows is appended
  // directly. It may declare its own variables, but not ones the callers add, such as bucket or
  // total.
  const char *filter;
};

constexpr Selection kEntities = {"code_entities", ""};

// TO_STRING turns a null from_name into an empty string, which matches neither test. The eight
// backslashes shrink to four in the AQL literal and two in the regex, which is one literal
// backslash; so "/usr/a.py", "C:\src" and "C:/src" match while "C:src" does not.
constexpr Selection kAbsoluteImports = {
    "relationships",
    "FILTER d.type == \"imports\"\n"
    "LET from_text = TO_STRING(d.from_name)\n"
    "FILTER STARTS_WITH(from_text, \"/\") OR REGEX_TEST(from_text, \"^[A-Za-z]:[\\\\\\\\/]\")\n"};

// DOCUMENT gives null for an id that does not resolve. An edge with both ends missing is still
// counted once.
constexpr Selection kDangling = {"relationships", "FILTER DOCUMENT(d._from) == null OR DOCUMENT(d._to) == null\n"};

// A kind or status is present when set, non-null and non-empty as text. Kinds must name one of
// the three vertex collections, the ends must lie in them, and the status must be the one the
// edge writers derive from type and kinds.
constexpr Selection kInvalidMetadata = {
    "relationships",
    "LET has_from_kind = HAS(d, \"from_kind\") AND d.from_kind != null AND TO_STRING(d.from_kind) != \"\"\n"
    "LET has_to_kind = HAS(d, \"to_kind\") AND d.to_kind != null AND TO_STRING(d.to_kind) != \"\"\n"
    "LET has_status = HAS(d, \"resolution_status\") AND d.resolution_status != null"
    " AND TO_STRING(d.resolution_status) != \"\"\n"
    "LET from_kind = has_from_kind ? TO_STRING(d.from_kind) : \"\"\n"
    "LET to_kind = has_to_kind ? TO_STRING(d.to_kind) : \"\"\n"
    "LET status = has_status ? TO_STRING(d.resolution_status) : \"\"\n"
    "LET from_valid = from_kind IN [\"code_entity\", \"symbol\", \"file\"]\n"
    "LET to_valid = to_kind IN [\"code_entity\", \"symbol\", \"file\"]\n"
    "LET from_prefix = from_kind == \"code_entity\" ? \"code_entities/\""
    " : (from_kind == \"symbol\" ? \"symbol_nodes/\" : \"files/\")\n"
    "LET to_prefix = to_kind == \"code_entity\" ? \"code_entities/\""
    " : (to_kind == \"symbol\" ? \"symbol_nodes/\" : \"files/\")\n"
    "LET ends_misplaced = from_valid AND to_valid"
    " AND (!STARTS_WITH(TO_STRING(d._from), from_prefix) OR !STARTS_WITH(TO_STRING(d._to), to_prefix))\n"
    "LET status_mismatch = has_status AND from_valid AND to_valid"
    " AND status != CONCAT(TO_STRING(d.type), \":\", from_kind, \"_to_\", to_kind)\n"
    "FILTER !has_from_kind OR !has_to_kind OR !has_status OR !from_valid OR !to_valid"
    " OR ends_misplaced OR status_mismatch\n"};

// A null repo switches the scope off and takes in every document, including those stored without a
// repository. The text always mentions @repo, so repo_binds must bind it even when it is None.
std::string scoped_scan(const Selection &sel) {
  return std::string("FOR d IN ") + sel.collection + "\nFILTER @repo == null OR d.repo == @repo\n" + sel.filter;
}

nb::dict repo_binds(nb::handle repo) {
  nb::dict binds;
  binds["repo"] = repo;
  return binds;
}

nb::object total_count(nb::handle self, const Selection &sel, nb::handle repo) {
  const std::string aql = scoped_scan(sel) + "COLLECT WITH COUNT INTO total\nRETURN total";
  nb::object rows = aql_list(self, aql.c_str(), repo_binds(repo));
  // A COUNT without grouping yields one row even when nothing matched, so this is only a fallback.
  if (nb::len(rows) == 0) return nb::int_(0);
  nb::object first = rows[0];
  return first.is_none() ? nb::int_(0) : py_int(first);
}

// Null and empty repositories share the "__missing__" bucket, and other values are grouped by
// their text. Repositories with no matching document are absent from the result rather than listed
// with 0, so callers must not expect a key for each one.
nb::dict counts_by_repo(nb::handle self, const Selection &sel, nb::handle repo) {
  const std::string aql =
      scoped_scan(sel) +
      "LET bucket = (d.repo == null OR TO_STRING(d.repo) == \"\") ? \"__missing__\" : TO_STRING(d.repo)\n"
      "COLLECT name = bucket WITH COUNT INTO n\n"
      "SORT name ASC\n"
      "RETURN {repo: name, count: n}";
  nb::object rows = aql_dicts(self, aql.c_str(), repo_binds(repo));
  nb::dict counts;
  for (nb::handle row : rows) {
    nb::object name = py_get(row, "repo");
    nb::object key = py::py_truthy(name) ? nb::object(py::py_str(name)) : nb::str("__missing__");
    nb::object count = py_get(row, "count");
    counts[key] = py::py_truthy(count) ? py_int(count) : nb::int_(0);
  }
  return counts;
}

// A symbol at either end decides first, then two code entities give "high", and all else, missing
// kinds included, is "medium". For example, file to symbol is "unresolved" and code_entity to file
// is "medium". Unlike scoped_scan, a null @repo here selects edges without a repository, not all
// edges.
constexpr const char *kConfidenceByFile =
    "FOR r IN relationships\n"
    "FILTER r.repo == @repo\n"
    "FILTER @files == null OR r.file IN @files\n"
    "LET from_kind = TO_STRING(r.from_kind)\n"
    "LET to_kind = TO_STRING(r.to_kind)\n"
    "LET confidence = (from_kind == \"symbol\" OR to_kind == \"symbol\") ? \"unresolved\""
    " : ((from_kind == \"code_entity\" AND to_kind == \"code_entity\") ? \"high\" : \"medium\")\n"
    "COLLECT file = r.file, level = confidence WITH COUNT INTO n\n"
    "RETURN {file: file, confidence: level, count: n}";

// Paired by index with kStatsKeys, whose length drives the loop in get_stats; add or reorder
// entries in both.
constexpr const char *kStatsCollections[] = {"code_entities", "symbol_nodes", "commits", "relationships", "repos"};
constexpr const char *kStatsKeys[] = {"entities", "symbol_nodes", "commits", "relationships", "repos"};

}  // namespace

nb::object count_entities(nb::handle self, nb::handle repo) { return total_count(self, kEntities, repo); }

nb::dict get_entity_counts_by_repo(nb::handle self, nb::handle repo) {
  return counts_by_repo(self, kEntities, repo);
}

nb::object count_imports_with_absolute_from_name(nb::handle self, nb::handle repo) {
  return total_count(self, kAbsoluteImports, repo);
}

nb::dict get_imports_with_absolute_from_name_counts_by_repo(nb::handle self, nb::handle repo) {
  return counts_by_repo(self, kAbsoluteImports, repo);
}

nb::object count_dangling_relationships(nb::handle self, nb::handle repo) {
  return total_count(self, kDangling, repo);
}

nb::dict get_dangling_relationship_counts_by_repo(nb::handle self, nb::handle repo) {
  return counts_by_repo(self, kDangling, repo);
}

nb::object count_invalid_relationship_metadata(nb::handle self, nb::handle repo) {
  return total_count(self, kInvalidMetadata, repo);
}

nb::dict get_invalid_relationship_metadata_counts_by_repo(nb::handle self, nb::handle repo) {
  return counts_by_repo(self, kInvalidMetadata, repo);
}

nb::object get_relationship_confidence_by_file(nb::handle self, nb::handle repo, nb::handle file_paths) {
  nb::object files = nb::none();
  // An empty collection acts like None: the files bind stays null and the query covers every file,
  // not none.
  if (!file_paths.is_none() && py::py_truthy(file_paths)) {
    // Sorting works on a new list, so the caller's object keeps its order and need not be a list.
    // Paths that cannot be compared with each other raise here, before any query is sent.
    PyObject *sorted = PySequence_List(file_paths.ptr());
    if (!sorted || PyList_Sort(sorted) < 0) {
      // Covers both failures: the pointer is null if the copy failed, and an owned list if the
      // sort did.
      Py_XDECREF(sorted);
      throw nb::python_error();
    }
    files = nb::steal(sorted);
  }
  nb::dict binds;
  binds["repo"] = repo;
  binds["files"] = files;
  return aql_dicts(self, kConfidenceByFile, binds);
}

nb::dict get_stats(nb::handle self) {
  nb::object db = self.attr("db");
  nb::dict stats;
  for (std::size_t i = 0; i < std::size(kStatsKeys); ++i) {
    // Counts whole collections across all repositories. A failing count raises, so no partly
    // filled dict is returned.
    stats[kStatsKeys[i]] = py_int(db.attr("collection")(kStatsCollections[i]).attr("count")());
  }
  return stats;
}

}  // namespace qv::tarnelle
