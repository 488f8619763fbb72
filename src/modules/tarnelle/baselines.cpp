// File content baselines in `file_baselines`, one document per repository and path. Only `repo`
// and `file` are read; every other field is stored and returned as the caller gave it.
#include "baselines.hpp"

#include "state_support.hpp"

#include "py/coro.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace {

// A stored document that records another repository or path under the same key (the key rule is
// lossy) is left as it is: not written, not counted. kHeldByOthers then names what it kept out.
constexpr const char* kBatchUpsert = R"(FOR doc IN @documents
    LET held = DOCUMENT(file_baselines, doc._key)
    FILTER held == null OR ((NOT IS_STRING(held.repo) OR held.repo == "" OR held.repo == doc.repo)
        AND (NOT IS_STRING(held.file) OR held.file == "" OR held.file == doc.file))
    UPSERT { _key: doc._key }
    INSERT doc
    UPDATE doc
    IN file_baselines
    RETURN 1)";

constexpr const char* kUncheckedBatchUpsert = R"(FOR doc IN @documents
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

constexpr const char* kHeldByOthers = R"(FOR doc IN @documents
    LET held = DOCUMENT(file_baselines, doc._key)
    FILTER held != null AND ((IS_STRING(held.repo) AND held.repo != "" AND held.repo != doc.repo)
        OR (IS_STRING(held.file) AND held.file != "" AND held.file != doc.file))
    RETURN { doc: doc, held_repo: held.repo, held_file: held.file })";

constexpr const char* kRemoveRepo = R"(FOR b IN file_baselines
    FILTER b.repo == @repo
    REMOVE b IN file_baselines
    RETURN 1)";

/// A shallow copy of `document` keyed for its repository and path, or None when either is empty.
nb::object keyed_copy(nb::handle self, nb::handle document) {
  nb::str repo = text_or_empty(py_get(document, "repo", nb::none()));
  nb::str file = text_or_empty(py_get(document, "file", nb::none()));
  if (PyUnicode_GET_LENGTH(repo.ptr()) == 0 || PyUnicode_GET_LENGTH(file.ptr()) == 0) return nb::none();
  nb::dict copy;
  if (PyDict_Merge(copy.ptr(), document.ptr(), 1) < 0) throw nb::python_error();
  copy["_key"] = self.attr("_file_baseline_key")(repo, file);
  return copy;
}

/// True when the stored `doc` under `key` is the baseline of another repository or path than the
/// one asked for: it records another name whose own key is `key`. A recorded name that gives
/// another key marks no owner that could address the document; it counts as the caller's.
bool other_baseline(nb::handle self, nb::handle doc, nb::handle key, nb::handle repo, nb::handle file_path) {
  if (!records_other(doc, "repo", repo) && !records_other(doc, "file", file_path)) return false;
  nb::object own = self.attr("_file_baseline_key")(recorded_or(doc, "repo", repo), recorded_or(doc, "file", file_path));
  return qv::py::py_eq(own, key);
}

nb::str describe_baseline(nb::handle repo, nb::handle file_path) {
  return nb::str("the file baseline of {!r} in repository {!r}").format(qv::py::py_str(file_path),
                                                                        qv::py::py_str(repo));
}

/// Why the baseline of `repo` and `file_path` is not written under `key`: the document there
/// belongs to `held_repo` and `held_file`.
nb::str held_message(nb::handle key, nb::handle held_repo, nb::handle held_file, nb::handle repo,
                     nb::handle file_path) {
  return key_held_text("file_baselines", key, describe_baseline(repo, file_path),
                       describe_baseline(held_repo, held_file));
}

nb::str held_message(nb::handle key, nb::handle stored, nb::handle doc) {
  return held_message(key, py_get(stored, "repo", nb::none()), py_get(stored, "file", nb::none()),
                      py_get(doc, "repo", nb::none()), py_get(doc, "file", nb::none()));
}

/// Writes `doc` (keyed) under `key`: an insert when nothing is stored there, else an update. When
/// the stored document is another repository's or path's, nothing is written and the refusal's
/// text is returned; None otherwise.
nb::object write_baseline(nb::handle self, nb::handle baselines, nb::handle key, nb::handle doc) {
  nb::object stored = self.attr("_coerce_doc")(baselines.attr("get")(key));
  if (stored.is_none()) {
    baselines.attr("insert")(doc);
    return nb::none();
  }
  if (other_baseline(self, stored, key, py_get(doc, "repo", nb::none()), py_get(doc, "file", nb::none())))
    return held_message(key, stored, doc);
  baselines.attr("update")(named_by_key(doc));
  return nb::none();
}

/// After a batch that wrote fewer documents than it sent: a warning for each one that another
/// repository's or path's baseline kept out; the others held back (stored under their key with a
/// name that gives another key) are written under their key. Returns how many of those were written.
Py_ssize_t settle_held(nb::handle self, nb::handle payload) {
  nb::dict bind;
  bind["documents"] = payload;
  nb::list ours;
  for (nb::handle row : aql_dicts(self, kHeldByOthers, bind)) {
    nb::object doc = row["doc"];
    nb::dict held;
    held["repo"] = row["held_repo"];
    held["file"] = row["held_file"];
    nb::object key = doc["_key"];
    if (other_baseline(self, held, key, doc["repo"], doc["file"]))
      qv::py::log(g_module, qv::py::LogLevel::warning, "Baseline not written: %s", held_message(key, held, doc));
    else
      ours.append(doc);
  }
  if (PyList_GET_SIZE(ours.ptr()) == 0) return 0;
  bind["documents"] = ours;
  return PyLong_AsSsize_t(py_len(aql_list(self, kUncheckedBatchUpsert, bind)).ptr());
}

nb::dict repo_file_bind(nb::handle repo, nb::handle file_path) {
  nb::dict bind;
  bind["repo"] = repo;
  bind["file"] = file_path;
  return bind;
}

}  // namespace

nb::object file_baseline_key(nb::handle self, nb::handle repo, nb::handle file_path) {
  return key_rule(self, py_str_concat({qv::py::py_str(repo), nb::str("__"), qv::py::py_str(file_path)}));
}

nb::object upsert_file_baseline(nb::handle self, nb::handle document) {
  // The handle comes first, so an unconnected client fails before the document is checked.
  nb::object baselines = collection(self, "file_baselines");
  nb::object copy = keyed_copy(self, document);
  if (copy.is_none()) qv::py::raise(PyExc_ValueError, "file baseline requires non-empty repo and file");
  nb::object key = copy["_key"];
  if (nb::object refused = write_baseline(self, baselines, key, copy); !refused.is_none()) {
    PyErr_SetObject(PyExc_ValueError, refused.ptr());
    throw nb::python_error();
  }
  return key;
}

nb::object upsert_file_baselines_batch(nb::handle self, nb::handle documents) {
  if (documents.is_none() || !qv::py::py_truthy(documents)) return nb::int_(0);
  nb::list payload;
  nb::dict owner_of_key;  // key -> (repo, file) of its first document in this batch
  for (nb::handle document : documents) {
    nb::object copy = keyed_copy(self, document);
    if (copy.is_none()) continue;
    // Two documents of one batch under one key: the statement would let the later replace the
    // earlier, so a later one of another repository or path is kept out, as a stored one would.
    nb::object owner = nb::make_tuple(copy["repo"], copy["file"]);
    PyObject* first = PyDict_SetDefault(owner_of_key.ptr(), copy["_key"].ptr(), owner.ptr());  // borrowed
    if (!first) throw nb::python_error();
    if (!qv::py::py_eq(nb::handle(first), owner)) {
      nb::tuple held = nb::borrow<nb::tuple>(first);
      qv::py::log(g_module, qv::py::LogLevel::warning, "Baseline not written: %s",
                  held_message(copy["_key"], held[0], held[1], copy["repo"], copy["file"]));
      continue;
    }
    payload.append(copy);
  }
  Py_ssize_t sent = PyList_GET_SIZE(payload.ptr());
  if (sent == 0) return nb::int_(0);
  Py_ssize_t count = 0;
  try {
    nb::dict bind;
    bind["documents"] = payload;
    count = PyLong_AsSsize_t(py_len(aql_list(self, kBatchUpsert, bind)).ptr());
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    qv::py::log(g_module, qv::py::LogLevel::debug, "Failed to batch upsert file baselines: %s", e.value());
    return nb::int_(0);
  }
  if (count < sent) {
    try {
      count += settle_held(self, payload);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      qv::py::log(g_module, qv::py::LogLevel::debug, "Failed to batch upsert file baselines: %s", e.value());
    }
  }
  return nb::int_(count);
}

nb::object get_file_baseline(nb::handle self, nb::handle repo, nb::handle file_path) {
  nb::object key = self.attr("_file_baseline_key")(repo, file_path);
  nb::object baselines = collection(self, "file_baselines");
  try {
    nb::object doc = self.attr("_coerce_doc")(baselines.attr("get")(key));
    if (!doc.is_none() && !other_baseline(self, doc, key, repo, file_path)) return doc;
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
    std::optional<nb::object> stored = read_if_present(baselines, key);
    if (stored && !other_baseline(self, self.attr("_coerce_doc")(*stored), key, repo, file_path)) {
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
  bool same_key = qv::py::py_eq(old_key, new_key);
  try {
    // Under one key the stored document is the one being moved; under another key it must not be
    // another repository's or path's.
    if (same_key) {
      update_or_insert(baselines, new_key, doc);
    } else if (nb::object refused = write_baseline(self, baselines, new_key, doc); !refused.is_none()) {
      qv::py::log(g_module, qv::py::LogLevel::warning, "Baseline not moved: %s", refused);
      return false;
    }
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return false;
  }
  // When both paths give one key, the document just written is the baseline: removing the
  // "old" one would delete it.
  if (!same_key) self.attr("delete_file_baseline")(repo, old_path);
  return true;
}

nb::object clear_file_baselines(nb::handle self, nb::handle repo) {
  nb::dict bind;
  bind["repo"] = repo;
  return py_len(aql_list(self, kRemoveRepo, bind));
}

}  // namespace qv::tarnelle
