// Removal of a file's entities, removal of listed entities, and the move of a file's entities and
// owned edges to a new path. Each step is its own statement; none forms a transaction.
#include "tarnelle.hpp"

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

  // contains edges into the entities or out of the file's vertex
  if (has_collection(self, "file_contains")) {
    nb::dict bind_vars = entity_ids_bind(entity_ids);
    bind_vars["file_vertex_id"] = self.attr("_file_vertex_id")(file_path, repo);
    aql_list(self,
             "FOR edge IN file_contains FILTER edge._to IN @entity_ids OR edge._from == @file_vertex_id "
             "REMOVE edge IN file_contains",
             bind_vars);
  }

  // entity-to-commit edges
  if (has_collection(self, "modified_in"))
    aql_list(self, "FOR edge IN modified_in FILTER edge._from IN @entity_ids REMOVE edge IN modified_in",
             entity_ids_bind(entity_ids));

  // the file vertex
  nb::object key = self.attr("_file_key")(file_path, repo);
  if (has_collection(self, "files")) {
    nb::object files = collection(self, "files");
    if (qv::py::py_truthy(files.attr("has")(key))) files.attr("delete")(key);
  }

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
  // the file vertex moves: old one removed, new one created unless it exists
  nb::object old_key = self.attr("_file_key")(old_path, "repo"_a = repo);
  nb::object new_key = self.attr("_file_key")(new_path, "repo"_a = repo);
  nb::object files = collection(self, "files");
  if (qv::py::py_truthy(files.attr("has")(old_key))) files.attr("delete")(old_key);
  if (!qv::py::py_truthy(files.attr("has")(new_key))) {
    nb::dict node;
    node["_key"] = new_key;
    node["path"] = new_path;
    if (!is_empty(repo)) node["repo"] = repo;
    try {
      files.attr("insert")(node);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
  }
  // relationship edges at the old vertex follow it
  nb::dict ids;
  ids["old_file_id"] = nb::str("files/{}").format(old_key);
  ids["new_file_id"] = nb::str("files/{}").format(new_key);
  ids["repo"] = repo;
  aql_list(self,
           "FOR r IN relationships FILTER r._from == @old_file_id FILTER @repo == null OR r.repo == @repo "
           "UPDATE r WITH { _from: @new_file_id } IN relationships",
           ids);
  aql_list(self,
           "FOR r IN relationships FILTER r._to == @old_file_id FILTER @repo == null OR r.repo == @repo "
           "UPDATE r WITH { _to: @new_file_id } IN relationships",
           ids);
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
