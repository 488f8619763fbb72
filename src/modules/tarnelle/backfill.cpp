// Import-source backfill. Each candidate is rewritten through add_relationship under the key its
// canonical fields give, and its old edge is deleted only once the new edge is confirmed stored:
// add_relationship logs a failed write and returns normally, so the backfill reads the new edge
// back before it deletes anything. A candidate whose new edge is missing counts as an error and
// keeps its old edge.
#include "backfill.hpp"


#include "maintenance_support.hpp"
#include "tarnelle.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {


using namespace nb::literals;

namespace {

// TO_STRING(null) is "", so a missing source label or file is never absolute; unlike the
// client-side path test, no white space is stripped here.
constexpr const char *kImportCandidates =
    "FOR r IN relationships\n"
    "FILTER r.type == \"imports\"\n"
    "FILTER @repo == null OR r.repo == @repo\n"
    "LET from_text = TO_STRING(r.from_name)\n"
    "LET file_text = TO_STRING(r.file)\n"
    "LET from_absolute = STARTS_WITH(from_text, \"/\") OR REGEX_TEST(from_text, \"^[A-Za-z]:[\\\\\\\\/]\")\n"
    "LET file_absolute = STARTS_WITH(file_text, \"/\") OR REGEX_TEST(file_text, \"^[A-Za-z]:[\\\\\\\\/]\")\n"
    "FILTER from_absolute AND file_text != \"\" AND !file_absolute\n"
    "LIMIT @limit\n"
    "RETURN {key: r._key, repo: r.repo, file: file_text, line: r.line, to_name: r.to_name}";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

struct Counts {
  long rewritten = 0, deleted_old_keys = 0, skipped = 0, errors = 0;
};

/// True when the stored document under `key` is the edge add_relationship was asked to write.
/// An existing edge under the same key from an earlier write passes too: it holds the same
/// relationship, so the old edge's content is not lost.
bool import_edge_stored(nb::handle edges, nb::handle key, nb::handle file, nb::handle target, nb::handle repo,
                        nb::handle line) {
  nb::object doc = edges.attr("get")(key);
  if (!py::py_is_dict(doc)) return false;
  const nb::str imports("imports");
  const std::pair<const char *, nb::handle> expected[] = {
      {"from_name", file}, {"to_name", target}, {"type", imports},
      {"repo", repo},      {"file", file},      {"line", line}};
  for (const auto &[field, value] : expected) {
    if (!py::py_eq(py_get(doc, field), value)) return false;
  }
  return true;
}

[[noreturn]] void raise_not_stored(nb::handle key) {
  nb::str message = nb::str("new import edge {} was not stored; the old edge is kept").format(key);
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw nb::python_error();
}

/// Writes the new edge, confirms it, then deletes the old one. Raises on any failure; the
/// counters move only for what has happened.
void rewrite_candidate(nb::handle self, nb::handle edges, nb::handle old_key, nb::handle new_key,
                       nb::handle repo, nb::handle file, nb::handle line, nb::handle target, Counts &counts) {
  nb::dict metadata;
  metadata["repo"] = repo;
  metadata["file"] = file;
  metadata["line"] = line;
  self.attr("add_relationship")(file, target, "imports", metadata);
  if (!import_edge_stored(edges, new_key, file, target, repo, line)) raise_not_stored(new_key);
  ++counts.rewritten;
  if (py::py_truthy(edges.attr("has")(old_key))) {
    edges.attr("delete")(old_key);
    ++counts.deleted_old_keys;
  }
}

void backfill_candidate(nb::handle self, nb::handle edges, nb::handle candidate, Counts &counts) {
  nb::object key = text_or_empty(py_get(candidate, "key")).attr("strip")();
  nb::object file = text_or_empty(py_get(candidate, "file")).attr("strip")();
  nb::object target = text_or_empty(py_get(candidate, "to_name")).attr("strip")();
  // The repo argument only scopes the selection: the new edge keeps the old edge's repository.
  nb::object repo = text_or_empty(py_get(candidate, "repo"));
  nb::object raw_line = py_get(candidate, "line");
  // A line that is not numeric raises out of the run; the candidates before it stay done.
  nb::object line = py::py_truthy(raw_line) ? py_int(raw_line) : nb::int_(0);

  if (!py::py_truthy(key) || !py::py_truthy(file) || !py::py_truthy(target) ||
      py::py_truthy(self.attr("_is_absolute_filesystem_path")(file))) {
    ++counts.skipped;
    return;
  }
  nb::object new_key = self.attr("_relationship_edge_key")("repo"_a = repo, "file_path"_a = file, "line"_a = line,
                                                          "from_entity"_a = file, "rel_type"_a = "imports",
                                                          "to_entity"_a = target);
  if (py::py_eq(new_key, key)) {
    ++counts.skipped;
    return;
  }
  try {
    rewrite_candidate(self, edges, key, new_key, repo, file, line, target, counts);
  } catch (nb::python_error &e) {
    if (!is_ordinary_error(e)) throw;
    ++counts.errors;
    log_debug("Failed to backfill import relationship edge %s: %s", key, e.value());
  }
}

}  // namespace

bool is_absolute_filesystem_path(nb::handle, nb::handle value) {
  // Code points are read directly: text that has no UTF-8 form (a lone surrogate) is still tested.
  nb::object text = text_or_empty(value).attr("strip")();
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  auto at = [s](Py_ssize_t i) { return PyUnicode_READ_CHAR(s, i); };
  if (n >= 1 && at(0) == '/') return true;
  return n >= 3 && at(0) < 128 && is_ascii_letter(static_cast<char>(at(0))) && at(1) == ':' &&
         (at(2) == '/' || at(2) == '\\');
}

nb::dict backfill_import_relationship_sources(nb::handle self, nb::handle repo, nb::handle limit) {
  nb::dict binds;
  binds["repo"] = repo;
  binds["limit"] = at_least_one(limit);
  nb::object candidates = aql_dicts(self, kImportCandidates, binds);

  Counts counts;
  if (nb::len(candidates) > 0) {
    nb::object edges = collection(self, "relationships");
    for (nb::handle candidate : candidates) backfill_candidate(self, edges, candidate, counts);
  }
  nb::dict result;
  result["candidates"] = nb::int_(nb::len(candidates));
  result["rewritten"] = nb::int_(counts.rewritten);
  result["deleted_old_keys"] = nb::int_(counts.deleted_old_keys);
  result["skipped"] = nb::int_(counts.skipped);
  result["errors"] = nb::int_(counts.errors);
  return result;
}

}  // namespace qv::tarnelle
