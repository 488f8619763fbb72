// Endpoint reconciliation. One selection query, then per edge two resolutions through
// _resolve_relationship_endpoint (which may write a file or symbol vertex) and at most one
// single-document update of the five endpoint fields. An edge that fails is logged and skipped.
#include "reconcile.hpp"

#include <array>

#include "maintenance_support.hpp"
#include "tarnelle.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {


using namespace nb::literals;

namespace {

constexpr const char *kCandidateFields =
    "key: r._key, from_name: r.from_name, to_name: r.to_name, type: r.type, repo: r.repo, file: r.file, "
    "current_from: r._from, current_to: r._to, current_from_kind: r.from_kind, current_to_kind: r.to_kind, "
    "current_status: r.resolution_status";

// Edges whose stored ends may be stale: a missing end document, missing kinds, or a reconcilable
// type parked on a symbol vertex.
const std::string kWholeSelection = std::string(
    "FOR r IN relationships\n"
    "FILTER @repo == null OR r.repo == @repo\n"
    "FILTER DOCUMENT(r._from) == null OR DOCUMENT(r._to) == null\n"
    "  OR !HAS(r, \"from_kind\") OR !HAS(r, \"to_kind\")\n"
    "  OR (r.type IN [\"calls\", \"inherits\", \"embeds\", \"instantiates\", \"tests\"]\n"
    "      AND (r.from_kind == \"symbol\" OR r.to_kind == \"symbol\"))\n"
    "LIMIT @limit\n"
    "RETURN {") + kCandidateFields + "}";

const std::string kScopedSelection = std::string(
    "FOR r IN relationships\n"
    "FILTER @repo == null OR r.repo == @repo\n"
    "LET is_dangling = DOCUMENT(r._from) == null OR DOCUMENT(r._to) == null\n"
    "LET is_missing_metadata = !HAS(r, \"from_kind\") OR !HAS(r, \"to_kind\") OR !HAS(r, \"resolution_status\")\n"
    "LET matches_file = LENGTH(@changed_files) > 0 AND r.file IN @changed_files\n"
    "LET matches_name = LENGTH(@impacted_names) > 0\n"
    "  AND (r.from_name IN @impacted_names OR r.to_name IN @impacted_names)\n"
    "FILTER (@include_dangling AND (is_dangling OR is_missing_metadata)) OR matches_file OR matches_name\n"
    "LIMIT @limit\n"
    "RETURN {") + kCandidateFields +
    ", reason_dangling: is_dangling, reason_missing_metadata: is_missing_metadata, "
    "reason_changed_file: matches_file, reason_impacted_name: matches_name}";

constexpr std::array<const char *, 4> kReasons = {"reason_dangling", "reason_missing_metadata",
                                                  "reason_changed_file", "reason_impacted_name"};

enum class Repair { updated, unchanged, failed };

/// str(value) or None: the edge's own repository and file as resolution takes them.
nb::object text_or_none(nb::handle value) {
  if (value.is_none()) return nb::none();
  return py::py_str(value);
}

/// (vertex id, kind) of one end, unpacked as `vertex_id, kind = ...` unpacks the reply.
std::pair<nb::object, nb::object> resolve_end(nb::handle self, const char *endpoint, nb::handle name,
                                              nb::handle rel_type, nb::handle repo, nb::handle file) {
  return py::py_unpack_pair(self.attr("_resolve_relationship_endpoint")(
      "endpoint"_a = endpoint, "entity_name"_a = name, "rel_type"_a = rel_type, "repo"_a = repo,
      "file_path"_a = file));
}

/// Resolves both ends of one candidate row again and writes the five endpoint fields when the
/// result differs from what the edge stores. Errors are logged here and reported as `failed`.
Repair repair_edge(nb::handle self, nb::handle edges, nb::handle row) {
  nb::str rel_type = text_or_empty(py_get(row, "type"));
  nb::str from_name = text_or_empty(py_get(row, "from_name"));
  nb::str to_name = text_or_empty(py_get(row, "to_name"));
  nb::object rel_repo = text_or_none(py_get(row, "repo"));
  nb::object rel_file = text_or_none(py_get(row, "file"));
  try {
    auto [from_id, from_kind] = resolve_end(self, "from", from_name, rel_type, rel_repo, rel_file);
    auto [to_id, to_kind] = resolve_end(self, "to", to_name, rel_type, rel_repo, rel_file);
    nb::object status = self.attr("_relationship_resolution_status")(from_kind, to_kind, rel_type);

    // Stored values read as text (missing or null as ""), compared in this order.
    const std::array<std::pair<const char *, nb::handle>, 5> wanted = {{{"current_from", from_id},
                                                                        {"current_to", to_id},
                                                                        {"current_from_kind", from_kind},
                                                                        {"current_to_kind", to_kind},
                                                                        {"current_status", status}}};
    bool same = true;
    for (const auto &[field, value] : wanted) {
      if (!py::py_eq(text_or_empty(py_get(row, field)), value)) {
        same = false;
        break;
      }
    }
    if (same) return Repair::unchanged;

    nb::dict patch;
    patch["_key"] = py_get(row, "key");
    patch["_from"] = from_id;
    patch["_to"] = to_id;
    patch["from_kind"] = from_kind;
    patch["to_kind"] = to_kind;
    patch["resolution_status"] = status;
    edges.attr("update")(patch);
    return Repair::updated;
  } catch (nb::python_error &e) {
    if (!is_ordinary_error(e)) throw;
    log_debug("Failed to reconcile relationship edge %s: %s", py_get(row, "key"), e.value());
    return Repair::failed;
  }
}

/// Sorted distinct texts of `values` (str() and strip() of each), blanks dropped. With `reduce`,
/// each is then mapped through it and names the mapping leaves empty are dropped.
nb::list normalised_list(nb::handle values, nb::handle reduce) {
  nb::object distinct = nb::steal(PySet_New(nullptr));
  if (!distinct.is_valid()) throw nb::python_error();
  if (values.is_valid() && !values.is_none() && py::py_truthy(values)) {
    for (nb::handle value : values) {
      nb::object text = py::py_str(value).attr("strip")();
      if (!py::py_truthy(text)) continue;
      if (reduce.is_valid()) text = reduce(text);
      if (PySet_Add(distinct.ptr(), text.ptr()) < 0) throw nb::python_error();
    }
  }
  nb::object sorted = nb::steal(PySequence_List(distinct.ptr()));
  if (!sorted.is_valid() || PyList_Sort(sorted.ptr()) < 0) throw nb::python_error();
  nb::list kept;
  for (nb::handle text : sorted) {
    if (py::py_truthy(text)) list_append(kept, text);
  }
  return kept;
}

}  // namespace

nb::object reconcile_relationship_endpoints(nb::handle self, nb::handle repo, nb::handle limit) {
  nb::dict binds;
  binds["repo"] = repo;
  binds["limit"] = at_least_one(limit);
  nb::object rows = aql_dicts(self, kWholeSelection.c_str(), binds);
  if (nb::len(rows) == 0) return nb::int_(0);

  nb::object edges = collection(self, "relationships");
  long repaired = 0;
  for (nb::handle row : rows) {
    if (repair_edge(self, edges, row) == Repair::updated) ++repaired;
  }
  return nb::int_(repaired);
}

nb::dict reconcile_relationship_endpoints_scoped(nb::handle self, nb::handle repo, nb::handle changed_files,
                                                 nb::handle impacted_names, nb::handle include_dangling,
                                                 nb::handle limit) {
  nb::list files = normalised_list(changed_files, nb::handle());
  nb::list names = normalised_list(impacted_names, self.attr("_base_entity_name"));
  nb::dict binds;
  binds["repo"] = repo;
  binds["changed_files"] = files;
  binds["impacted_names"] = names;
  binds["include_dangling"] = include_dangling;
  binds["limit"] = at_least_one(limit);
  nb::object rows = aql_dicts(self, kScopedSelection.c_str(), binds);

  long updated = 0, skipped_noop = 0;
  std::array<long, kReasons.size()> reasons{};
  if (nb::len(rows) > 0) {
    nb::object edges = collection(self, "relationships");
    for (nb::handle row : rows) {
      // Reasons count before the repair is tried, so a failed edge still shows why it was taken.
      for (std::size_t i = 0; i < kReasons.size(); ++i) {
        if (py::py_truthy(py_get(row, kReasons[i]))) ++reasons[i];
      }
      switch (repair_edge(self, edges, row)) {
        case Repair::updated: ++updated; break;
        case Repair::unchanged: ++skipped_noop; break;
        case Repair::failed: break;
      }
    }
  }
  nb::dict result;
  result["candidates"] = nb::int_(nb::len(rows));
  result["updated"] = nb::int_(updated);
  result["skipped_noop"] = nb::int_(skipped_noop);
  for (std::size_t i = 0; i < kReasons.size(); ++i) result[kReasons[i]] = nb::int_(reasons[i]);
  return result;
}

}  // namespace qv::tarnelle
