// Removal of a file's entities, removal of listed entities, and the move of a file's entities and
// owned edges to a new path. Each step is its own statement; none forms a transaction.
#include "removals.hpp"

#include "tarnelle.hpp"
#include "vertices.hpp"

#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

nb::dict file_and_repo(nb::handle file_path, nb::handle repo) {
  nb::dict bind_vars;
  bind_vars["file"] = file_path;
  bind_vars["repo"] = repo;
  return bind_vars;
}

nb::dict entity_ids_bind(nb::handle ids) {
  nb::dict bind_vars;
  bind_vars["entity_ids"] = ids;
  return bind_vars;
}

// The file vertex under a key, with the other paths that still hang on it: the files of the
// entities its contains edges lead to and of the import edges leaving it, other than @paths.
constexpr const char* kVertexUsers = R"(LET vertex = DOCUMENT(files, @key)
LET contained = (FOR edge IN file_contains FILTER edge._from == @vertex_id
  LET entity = DOCUMENT(edge._to)
  FILTER IS_STRING(entity.file) AND entity.file NOT IN @paths
  RETURN { file: entity.file, to: edge._to })
LET importing = (FOR rel IN relationships FILTER rel._from == @vertex_id
  FILTER IS_STRING(rel.file) AND rel.file NOT IN @paths
  RETURN DISTINCT rel.file)
RETURN { vertex: vertex, contained: contained, importing: importing })";

constexpr const char* kVertexUsersWithoutContains = R"(LET vertex = DOCUMENT(files, @key)
LET importing = (FOR rel IN relationships FILTER rel._from == @vertex_id
  FILTER IS_STRING(rel.file) AND rel.file NOT IN @paths
  RETURN DISTINCT rel.file)
RETURN { vertex: vertex, contained: [], importing: importing })";

/// The file vertex under `key` as a removal or a move of `file_path` finds it. The key rule is
/// lossy (a_b.py and a/b.py give one key), so two paths can share one vertex, which records the
/// path of its first writer. It is this path's to remove only when no other path of its key uses
/// it: one that it records, or one whose entities or import edges still hang on it.
struct FileVertex {
  bool present = false;
  bool held = false;     ///< it records another path of its key: left as it is
  nb::object heir;       ///< else another path of its key that still uses it, which it passes to
  nb::list kept_edges;   ///< `_to` of the contains edges leaving it that those paths' entities hold
};

/// The path the stored `vertex` under `key` records when it is another file's: a path (or
/// repository) other than the caller's whose own key is `key`. A recorded path that gives another
/// key names no file that could address the vertex; the vertex then counts as the caller's.
nb::object other_holder(nb::handle self, nb::handle vertex, nb::handle key, nb::handle file_path, nb::handle repo) {
  PyObject* path = PyDict_GetItemString(vertex.ptr(), "path");  // borrowed
  if (path == nullptr || !PyUnicode_Check(path) || PyUnicode_GET_LENGTH(path) == 0) return nb::object();
  PyObject* recorded = PyDict_GetItemString(vertex.ptr(), "repo");  // borrowed
  nb::object recorded_repo = recorded != nullptr && PyUnicode_Check(recorded) && PyUnicode_GET_LENGTH(recorded) > 0
                                 ? nb::borrow(recorded)
                                 : nb::none();
  nb::str caller_repo = text_or_empty(repo);
  bool same_repo = recorded_repo.is_none() ? nb::len(caller_repo) == 0 : qv::py::py_eq(recorded_repo, caller_repo);
  if (same_repo && qv::py::py_eq(path, qv::py::py_str(file_path))) return nb::object();
  nb::object own = self.attr("_file_key")(nb::handle(path), "repo"_a = recorded_repo);
  return qv::py::py_eq(own, key) ? nb::borrow(path) : nb::object();
}

FileVertex find_file_vertex(nb::handle self, nb::handle key, nb::handle file_path, nb::handle paths,
                            nb::handle repo, bool with_contains) {
  nb::dict bind_vars;
  bind_vars["key"] = key;
  bind_vars["vertex_id"] = nb::str("files/{}").format(key);
  bind_vars["paths"] = paths;
  FileVertex found;
  nb::object rows = aql_dicts(self, with_contains ? kVertexUsers : kVertexUsersWithoutContains, bind_vars);
  if (nb::len(rows) == 0) return found;
  nb::object row = rows[0];
  nb::object vertex = row["vertex"];
  if (!PyDict_Check(vertex.ptr())) return found;
  found.present = true;

  nb::object users = nb::steal(PySet_New(nullptr));  // the other paths that keep the vertex
  if (nb::object holder = other_holder(self, vertex, key, file_path, repo); holder.is_valid()) {
    found.held = true;
    if (PySet_Add(users.ptr(), holder.ptr()) < 0) throw nb::python_error();
  }
  nb::object candidates = nb::steal(PySet_New(nullptr));
  for (nb::handle edge : row["contained"])
    if (PySet_Add(candidates.ptr(), nb::object(edge["file"]).ptr()) < 0) throw nb::python_error();
  for (nb::handle file : row["importing"])
    if (PySet_Add(candidates.ptr(), file.ptr()) < 0) throw nb::python_error();
  // In path order, so that of several other paths the same one takes the vertex every time.
  nb::object ordered = nb::steal(PySequence_List(candidates.ptr()));
  if (!ordered.is_valid() || PyList_Sort(ordered.ptr()) < 0) throw nb::python_error();
  for (nb::handle candidate : ordered) {
    if (PySet_Contains(users.ptr(), candidate.ptr()) == 1) continue;
    // An entity moved away keeps its contains edge at the old vertex: its new path has another key.
    if (!qv::py::py_eq(self.attr("_file_key")(candidate, "repo"_a = repo), key)) continue;
    if (PySet_Add(users.ptr(), candidate.ptr()) < 0) throw nb::python_error();
    if (!found.held && !found.heir.is_valid()) found.heir = nb::borrow(candidate);
  }
  for (nb::handle edge : row["contained"])
    if (PySet_Contains(users.ptr(), nb::object(edge["file"]).ptr()) == 1) found.kept_edges.append(edge["to"]);
  return found;
}

/// Passes the vertex under `key` to `heir`, the other path of its key that still uses it.
void pass_file_vertex(nb::handle files, nb::handle key, nb::handle heir) {
  nb::dict change;
  change["_key"] = key;
  change["path"] = heir;
  files.attr("update")(change);
}

/// A vertex this path no longer needs: passed to `heir` when another path still uses it (valid
/// handle), else deleted.
void release_file_vertex(nb::handle files, nb::handle key, nb::handle heir) {
  if (heir.is_valid())
    pass_file_vertex(files, key, heir);
  else
    files.attr("delete")(key);
}

/// The contains edges into `entity_ids` or out of the file's vertex, except those into `kept`
/// (the entities of other paths that share the vertex).
void remove_contains_edges(nb::handle self, nb::handle file_path, nb::handle repo, nb::handle entity_ids,
                           nb::handle kept) {
  nb::dict bind_vars = entity_ids_bind(entity_ids);
  bind_vars["file_vertex_id"] = self.attr("_file_vertex_id")(file_path, repo);
  if (nb::len(kept) == 0) {
    aql_list(self,
             "FOR edge IN file_contains FILTER edge._to IN @entity_ids OR edge._from == @file_vertex_id "
             "REMOVE edge IN file_contains",
             bind_vars);
    return;
  }
  bind_vars["kept"] = kept;
  aql_list(self,
           "FOR edge IN file_contains FILTER edge._to IN @entity_ids "
           "OR (edge._from == @file_vertex_id AND edge._to NOT IN @kept) "
           "REMOVE edge IN file_contains",
           bind_vars);
}

}  // namespace

nb::object delete_entities_by_file(nb::handle self, nb::handle file_path, nb::handle repo) {
  // the file's entity keys and vertex ids
  nb::object keys = aql_list(self,
                             "FOR entity IN code_entities FILTER entity.file == @file "
                             "FILTER @repo == null OR entity.repo == @repo RETURN entity._key",
                             file_and_repo(file_path, repo));
  nb::list entity_ids;
  for (nb::handle key : keys) entity_ids.append(nb::str("code_entities/{}").format(qv::py::py_str(key)));

  // relationship edges the file owns (by their own file field)
  aql_list(self,
           "FOR rel IN relationships FILTER rel.file == @file FILTER @repo == null OR rel.repo == @repo "
           "REMOVE rel IN relationships",
           file_and_repo(file_path, repo));

  // the file's vertex, and whether another path of its key still uses it
  const bool has_contains = has_collection(self, "file_contains");
  nb::object key = self.attr("_file_key")(file_path, repo);
  const bool has_files = has_collection(self, "files");
  nb::list own_path;
  own_path.append(file_path);
  FileVertex vertex = has_files ? find_file_vertex(self, key, file_path, own_path, repo, has_contains) : FileVertex{};

  // contains edges into the entities or out of the file's vertex, except those of the other
  // paths that share the vertex
  if (has_contains) remove_contains_edges(self, file_path, repo, entity_ids, vertex.kept_edges);

  // entity-to-commit edges
  if (has_collection(self, "modified_in"))
    aql_list(self, "FOR edge IN modified_in FILTER edge._from IN @entity_ids REMOVE edge IN modified_in",
             entity_ids_bind(entity_ids));

  // the file vertex: removed, unless it is another path's or another path still uses it
  if (vertex.present && !vertex.held) release_file_vertex(collection(self, "files"), key, vertex.heir);

  // the entities themselves; the count is what this statement removed
  nb::object removed = aql_list(self,
                                "FOR entity IN code_entities FILTER entity.file == @file "
                                "FILTER @repo == null OR entity.repo == @repo "
                                "REMOVE entity IN code_entities RETURN OLD",
                                file_and_repo(file_path, repo));
  return nb::int_(nb::len(removed));
}

nb::object delete_entities_by_ids(nb::handle self, nb::handle entity_ids) {
  // A text is a sequence of one-letter keys: "abc" would remove the entities a, b and c.
  if (PyUnicode_Check(entity_ids.ptr())) {
    PyErr_SetString(PyExc_TypeError, "entity_ids must be a list of entity keys or ids, not str");
    throw nb::python_error();
  }
  if (is_empty(entity_ids)) return nb::int_(0);

  // Keys in order of first appearance; a vertex id keeps what follows its first "/".
  nb::list keys;
  nb::object seen = nb::steal(PySet_New(nullptr));
  for (nb::handle item : entity_ids) {
    nb::object text = qv::py::py_str(item).attr("strip")();
    if (nb::len(text) == 0) continue;
    int has_slash = PySequence_Contains(text.ptr(), nb::str("/").ptr());
    if (has_slash < 0) throw nb::python_error();
    if (has_slash) text = text.attr("split")("/", 1)[1];
    if (nb::len(text) == 0) continue;
    int known = PySet_Contains(seen.ptr(), text.ptr());
    if (known < 0) throw nb::python_error();
    if (known) continue;
    if (PySet_Add(seen.ptr(), text.ptr()) < 0) throw nb::python_error();
    keys.append(text);
  }
  if (nb::len(keys) == 0) return nb::int_(0);

  nb::list vertex_ids;
  for (nb::handle key : keys) vertex_ids.append(nb::str("code_entities/{}").format(key));

  if (has_collection(self, "relationships"))
    aql_list(self,
             "FOR rel IN relationships FILTER rel._from IN @entity_ids OR rel._to IN @entity_ids "
             "REMOVE rel IN relationships",
             entity_ids_bind(vertex_ids));
  if (has_collection(self, "file_contains"))
    aql_list(self, "FOR edge IN file_contains FILTER edge._to IN @entity_ids REMOVE edge IN file_contains",
             entity_ids_bind(vertex_ids));
  if (has_collection(self, "modified_in"))
    aql_list(self, "FOR edge IN modified_in FILTER edge._from IN @entity_ids REMOVE edge IN modified_in",
             entity_ids_bind(vertex_ids));

  nb::dict bind_vars;
  bind_vars["keys"] = keys;
  nb::object removed = aql_list(
      self, "FOR entity IN code_entities FILTER entity._key IN @keys REMOVE entity IN code_entities RETURN 1",
      bind_vars);
  return nb::int_(nb::len(removed));
}

namespace {

/// A new file vertex for `path`; one a concurrent writer inserted first is left as it is.
void insert_file_vertex(nb::handle files, nb::handle key, nb::handle path, nb::handle repo) {
  try {
    files.attr("insert")(file_vertex_document(key, path, repo));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
  }
}

/// Points the relationship edges at the old file vertex to the new one: all of them, or with
/// `only_file` (a valid handle) just those the file of that path owns.
void repoint_file_edges(nb::handle self, nb::handle old_key, nb::handle new_key, nb::handle repo,
                        nb::handle only_file) {
  nb::dict ids;
  ids["old_file_id"] = nb::str("files/{}").format(old_key);
  ids["new_file_id"] = nb::str("files/{}").format(new_key);
  ids["repo"] = repo;
  if (!only_file.is_valid()) {
    aql_list(self,
             "FOR r IN relationships FILTER r._from == @old_file_id FILTER @repo == null OR r.repo == @repo "
             "UPDATE r WITH { _from: @new_file_id } IN relationships",
             ids);
    aql_list(self,
             "FOR r IN relationships FILTER r._to == @old_file_id FILTER @repo == null OR r.repo == @repo "
             "UPDATE r WITH { _to: @new_file_id } IN relationships",
             ids);
    return;
  }
  ids["new_path"] = only_file;
  aql_list(self,
           "FOR r IN relationships FILTER r._from == @old_file_id FILTER @repo == null OR r.repo == @repo "
           "FILTER r.file == @new_path UPDATE r WITH { _from: @new_file_id } IN relationships",
           ids);
  aql_list(self,
           "FOR r IN relationships FILTER r._to == @old_file_id FILTER @repo == null OR r.repo == @repo "
           "FILTER r.file == @new_path UPDATE r WITH { _to: @new_file_id } IN relationships",
           ids);
}

size_t move_entity_path(nb::handle self, nb::handle old_path, nb::handle new_path, nb::handle repo) {
  nb::dict paths;
  paths["old_path"] = old_path;
  paths["new_path"] = new_path;
  paths["repo"] = repo;
  // entities
  size_t moved = nb::len(aql_list(self,
                                  "FOR e IN code_entities FILTER e.file == @old_path "
                                  "FILTER @repo == null OR e.repo == @repo "
                                  "UPDATE e WITH { file: @new_path } IN code_entities RETURN NEW",
                                  paths));
  // relationship edges the file owns
  aql_list(self,
           "FOR r IN relationships FILTER r.file == @old_path FILTER @repo == null OR r.repo == @repo "
           "UPDATE r WITH { file: @new_path } IN relationships",
           paths);
  // the file vertex moves: old one removed, new one created unless it exists. An old vertex that
  // another path of its key records or still uses stays for that path.
  nb::object old_key = self.attr("_file_key")(old_path, "repo"_a = repo);
  nb::object new_key = self.attr("_file_key")(new_path, "repo"_a = repo);
  nb::object files = collection(self, "files");
  const bool same_key = qv::py::py_eq(old_key, new_key);
  nb::list both_paths;
  both_paths.append(old_path);
  both_paths.append(new_path);
  FileVertex old_vertex =
      find_file_vertex(self, old_key, old_path, both_paths, repo, has_collection(self, "file_contains"));
  // Between two paths of one key the vertex is the one moved: written again for the new path.
  const bool old_stays = old_vertex.held || (!same_key && old_vertex.heir.is_valid());
  if (old_vertex.present && !old_vertex.held)
    release_file_vertex(files, old_key, old_stays ? old_vertex.heir : nb::object());
  if (!qv::py::py_truthy(files.attr("has")(new_key))) insert_file_vertex(files, new_key, new_path, repo);
  // relationship edges at the old vertex follow it; when it stays for another path, only the
  // moved file's own edges do
  repoint_file_edges(self, old_key, new_key, repo, old_stays ? nb::handle(new_path) : nb::handle());
  return moved;
}

}  // namespace

nb::object update_entity_path(nb::handle self, nb::handle old_path, nb::handle new_path, nb::handle repo) {
  try {
    return nb::int_(move_entity_path(self, old_path, new_path, repo));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return nb::int_(0);
  }
}

}  // namespace qv::tarnelle
