// File content baselines in `file_baselines`, one document per repository and path. Only `repo`
// and `file` are read; every other field is stored and returned as the caller gave it.
#include "state_store.hpp"

#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace {

constexpr const char* kBatchUpsert = R"(FOR doc IN @documents
    UPSERT { _key: doc._key }
    INSERT doc
    UPDATE doc
    IN file_baselines
    RETURN 1)";

constexpr const char* kBaselineByFile = R"(FOR b IN file_baselines
    FILTER b.repo == @repo AND b.file == @file
    LIMIT 1
    RETURN b)";

constexpr const char* kRemoveByFile = R"(FOR b IN file_baselines
    FILTER b.repo == @repo AND b.file == @file
    REMOVE b IN file_baselines
    RETURN 1)";

constexpr const char* kRemoveRepo = R"(FOR b IN file_baselines
    FILTER b.repo == @repo
    REMOVE b IN file_baselines
    RETURN 1)";

/// A shallow copy of `document` keyed for its repository and path, or None when either is empty.
nb::object keyed_copy(nb::handle self, nb::handle document) {
  nb::str repo = text_or_empty(map_get(document, "repo", nb::none()));
  nb::str file = text_or_empty(map_get(document, "file", nb::none()));
  if (PyUnicode_GET_LENGTH(repo.ptr()) == 0 || PyUnicode_GET_LENGTH(file.ptr()) == 0) return nb::none();
  nb::dict copy;
  if (PyDict_Merge(copy.ptr(), document.ptr(), 1) < 0) throw nb::python_error();
  copy["_key"] = self.attr("_file_baseline_key")(repo, file);
  return copy;
}

nb::dict repo_file_bind(nb::handle repo, nb::handle file_path) {
  nb::dict bind;
  bind["repo"] = repo;
  bind["file"] = file_path;
  return bind;
}

}  // namespace

nb::object file_baseline_key(nb::handle self, nb::handle repo, nb::handle file_path) {
  return key_rule(self, join_text({qv::py::py_str(repo), nb::str("__"), qv::py::py_str(file_path)}));
}

nb::object upsert_file_baseline(nb::handle self, nb::handle document) {
  // The handle comes first, so an unconnected client fails before the document is checked.
  nb::object baselines = collection(self, "file_baselines");
  nb::object copy = keyed_copy(self, document);
  if (copy.is_none()) {
    PyErr_SetString(PyExc_ValueError, "file baseline requires non-empty repo and file");
    throw nb::python_error();
  }
  nb::object key = copy["_key"];
  update_or_insert(baselines, key, copy);
  return key;
}

nb::object upsert_file_baselines_batch(nb::handle self, nb::handle documents) {
  if (documents.is_none() || !qv::py::py_truthy(documents)) return nb::int_(0);
  nb::list payload;
  for (nb::handle document : documents) {
    nb::object copy = keyed_copy(self, document);
    if (!copy.is_none()) payload.append(copy);
  }
  if (PyList_GET_SIZE(payload.ptr()) == 0) return nb::int_(0);
  try {
    nb::dict bind;
    bind["documents"] = payload;
    return py_len(aql_list(self, kBatchUpsert, bind));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    qv::py::log(g_module, qv::py::LogLevel::debug, "Failed to batch upsert file baselines: %s", e.value());
    return nb::int_(0);
  }
}

nb::object get_file_baseline(nb::handle self, nb::handle repo, nb::handle file_path) {
  nb::object key = self.attr("_file_baseline_key")(repo, file_path);
  nb::object baselines = collection(self, "file_baselines");
  try {
    nb::object doc = self.attr("_coerce_doc")(baselines.attr("get")(key));
    if (!doc.is_none()) return doc;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;  // a failed read by key falls back to the query
  }
  nb::object rows = aql_dicts(self, kBaselineByFile, repo_file_bind(repo, file_path));
  if (PyObject_Length(rows.ptr()) <= 0) return nb::none();
  return rows[0];
}

nb::object delete_file_baseline(nb::handle self, nb::handle repo, nb::handle file_path) {
  nb::object key = self.attr("_file_baseline_key")(repo, file_path);
  nb::object baselines = collection(self, "file_baselines");
  try {
    if (qv::py::py_truthy(baselines.attr("has")(key))) {
      baselines.attr("delete")(key);
      return nb::int_(1);
    }
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;  // a failed test or delete falls back to the query
  }
  return py_len(aql_list(self, kRemoveByFile, repo_file_bind(repo, file_path)));
}

bool move_file_baseline(nb::handle self, nb::handle repo, nb::handle old_path, nb::handle new_path) {
  nb::object doc = self.attr("get_file_baseline")(repo, old_path);
  if (doc.is_none()) return false;
  doc.attr("pop")("_id", nb::none());
  doc.attr("pop")("_rev", nb::none());
  nb::object old_key = self.attr("_file_baseline_key")(repo, old_path);
  nb::object new_key = self.attr("_file_baseline_key")(repo, new_path);
  doc["_key"] = new_key;
  doc["repo"] = repo;
  doc["file"] = new_path;
  nb::object baselines = collection(self, "file_baselines");
  try {
    update_or_insert(baselines, new_key, doc);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return false;
  }
  // When both paths give one key, the document just written is the baseline: removing the
  // "old" one would delete it.
  if (!qv::py::py_eq(old_key, new_key)) self.attr("delete_file_baseline")(repo, old_path);
  return true;
}

nb::object clear_file_baselines(nb::handle self, nb::handle repo) {
  nb::dict bind;
  bind["repo"] = repo;
  return py_len(aql_list(self, kRemoveRepo, bind));
}

}  // namespace qv::tarnelle
