// Read-only entity lookups and listings over code_entities: by key, by name (chunk-aware), the
// two existence tests, a file's base names, a paged listing and the full records of a file.
#include "lookups.hpp"

#include "tarnelle.hpp"

#include "py/pyvalue.hpp"

#include <string>
#include <vector>

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

// The lookups by name or file and the two listings gather their conditions in a ConditionQuery,
// whose text() places them ahead of a tail holding sort, limit and projection. get_entity reads
// one document instead, and get_entity_base_names_by_file runs a fixed query. Caller values travel
// as bind variables and are not spliced into the query text.
constexpr const char* kChunkAwareName =
    "(e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) AND RIGHT(e.name, 1) == ']'))";
// For the name "parse" both patterns accept "parse" and "parse[2]"; this one also accepts
// "parse[0].x", because it does not ask for a closing bracket at the end.
constexpr const char* kLooseName = "(e.name == @name OR STARTS_WITH(e.name, CONCAT(@name, '[')))";
// For "src/a.py" this accepts "src/a.py", a bare "a.py" and any path ending in "/a.py", such as
// "lib/a.py". The added slash keeps "ba.py" out.
constexpr const char* kFileMatch =
    "(e.file == @file_path OR e.file == @filename OR RIGHT(e.file, LENGTH(@filename) + 1) == CONCAT('/', "
    "@filename))";

/// A query over code_entities built from conditions joined with " AND "; each optional condition
/// comes with its bind variable, so the query binds exactly what its text uses.
struct ConditionQuery {
  std::vector<std::string> conditions;
  nb::dict bind_vars;

  // A condition that contains OR must bring its own parentheses, since AND binds tighter in the
  // joined text.
  void add(const char* condition) { conditions.emplace_back(condition); }

  void add_repo(nb::handle repo) {
    // Without a repository neither the condition nor the variable is added, so the search spans
    // all repositories; ArangoDB rejects a bound variable that the query does not use.
    if (is_empty(repo)) return;
    add("e.repo == @repo");
    bind_vars["repo"] = repo;
  }

  /// The file-name alternatives; the file name is derived first, so a path that is not text
  /// fails here, before any query.
  void add_file_match(nb::handle file_path) {
    nb::object filename = file_path.attr("rsplit")("/", 1)[-1];
    add(kFileMatch);
    bind_vars["file_path"] = file_path;
    bind_vars["filename"] = filename;
  }

  // Needs at least one condition, or FILTER would stand without an expression; each caller adds
  // one first.
  std::string text(const char* tail) const {
    std::string q = "FOR e IN code_entities FILTER ";
    for (size_t i = 0; i < conditions.size(); ++i) {
      if (i) q += " AND ";
      q += conditions[i];
    }
    q += " ";
    q += tail;
    return q;
  }
};

// Read from the module at each call, so a rebound NON_CODE_TYPES takes effect on the next query.
nb::object non_code_types() { return g_module.attr("NON_CODE_TYPES"); }

}  // namespace

nb::object get_entity(nb::handle self, nb::handle entity_id) {
  nb::object entities = collection(self, "code_entities");
  std::optional<nb::object> doc = read_if_present(entities, entity_id);
  if (!doc) return nb::none();
  return self.attr("_coerce_doc")(*doc);
}

nb::object get_entity_by_name(nb::handle self, nb::handle name, nb::handle file, nb::handle repo) {
  ConditionQuery q;
  q.add(kChunkAwareName);
  q.bind_vars["name"] = name;
  if (!is_empty(file)) {
    q.add("e.file == @file");
    q.bind_vars["file"] = file;
  }
  q.add_repo(repo);
  // The temporary string from text() lives until the end of this full expression, so its c_str()
  // stays valid during the query.
  return aql_dicts(self, q.text("SORT e.start_line ASC RETURN e").c_str(), q.bind_vars);
}

bool entity_exists(nb::handle self, nb::handle name, nb::handle repo) {
  ConditionQuery q;
  q.add(kLooseName);
  q.bind_vars["name"] = name;
  q.add_repo(repo);
  // One constant row is enough to prove a match, so the length is 0 or 1.
  return nb::len(aql_list(self, q.text("LIMIT 1 RETURN 1").c_str(), q.bind_vars)) > 0;
}

bool file_exists_in_entities(nb::handle self, nb::handle file_path, nb::handle repo) {
  ConditionQuery q;
  q.add_file_match(file_path);
  q.add_repo(repo);
  return nb::len(aql_list(self, q.text("LIMIT 1 RETURN 1").c_str(), q.bind_vars)) > 0;
}

nb::object get_entity_base_names_by_file(nb::handle self, nb::handle file_path, nb::handle repo) {
  nb::dict bind_vars;
  bind_vars["file"] = file_path;
  // The query text names @repo unconditionally, so it must be bound even when None, which becomes
  // null and switches that filter off.
  bind_vars["repo"] = repo;
  nb::object rows = aql_list(self,
                             "FOR entity IN code_entities FILTER entity.file == @file "
                             "FILTER @repo == null OR entity.repo == @repo RETURN entity.name",
                             bind_vars);
  nb::object names = nb::steal(PySet_New(nullptr));
  for (nb::handle row : rows) {
    // An entity without a name yields null here, which has no base name.
    if (!PyUnicode_Check(row.ptr())) continue;
    nb::object base = self.attr("_base_entity_name")(row);
    if (nb::len(base) == 0) continue;
    if (PySet_Add(names.ptr(), base.ptr()) < 0) throw nb::python_error();
  }
  return names;
}

nb::object get_entities_by_file(nb::handle self, nb::handle file_path, nb::handle repo, nb::handle entity_types,
                                nb::handle limit, nb::handle offset, nb::handle include_text,
                                nb::handle max_text_length) {
  ConditionQuery q;
  q.add_file_match(file_path);
  q.bind_vars["limit"] = limit;
  q.bind_vars["offset"] = offset;
  // Requested types replace the default exclusion, so a caller that names a non-code type does get
  // it.
  if (!is_empty(entity_types)) {
    q.add("e.type IN @entity_types");
    q.bind_vars["entity_types"] = entity_types;
  } else {
    q.add("e.type NOT IN @exclude_types");
    q.bind_vars["exclude_types"] = non_code_types();
  }
  q.add_repo(repo);
  // Sorting precedes LIMIT, so offset 20 with limit 10 skips the first 20 entities by start line.
  // The object stays open for the optional text field.
  std::string tail =
      "SORT e.start_line ASC LIMIT @offset, @limit RETURN { name: e.name, type: e.type, start_line: e.start_line, "
      "end_line: e.end_line, file: e.file, repo: e.repo, language: e.language";
  if (qv::py::py_truthy(include_text)) {
    tail += ", text: LEFT(e.text, @max_text_length)";
    q.bind_vars["max_text_length"] = max_text_length;
  }
  tail += " }";
  return aql_dicts(self, q.text(tail.c_str()).c_str(), q.bind_vars);
}

nb::object get_entity_records_by_file(nb::handle self, nb::handle file_path, nb::handle repo, nb::handle limit) {
  ConditionQuery q;
  q.add_file_match(file_path);
  q.bind_vars["limit"] = limit;
  q.bind_vars["exclude_types"] = non_code_types();
  q.add("e.type NOT IN @exclude_types");
  q.add_repo(repo);
  // Unlike the paged listing, this starts at the first entity and adds id and key, by which a
  // caller can address the vertex.
  return aql_dicts(self,
                   q.text("SORT e.start_line ASC LIMIT @limit RETURN { id: e._id, key: e._key, name: e.name, "
                          "type: e.type, start_line: e.start_line, end_line: e.end_line, file: e.file, "
                          "repo: e.repo, language: e.language }")
                       .c_str(),
                   q.bind_vars);
}

}  // namespace qv::tarnelle
