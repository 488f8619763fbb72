// Indexing checkpoints in `indexing_checkpoints`, one per repository. The native core's record
// sits at the top level; the pipeline's own state lives apart in `_pipeline_state`.
#include "checkpoints.hpp"

#include "state_support.hpp"

#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace {

/// The fields of the native core's checkpoint record, in its order.
constexpr const char* kRecordFields[] = {
    "repo",       "stage",      "stage_complete", "batch_index",   "total_batches",
    "total_files", "files_completed", "batch_files", "stage_completed_files", "created_at",
    "updated_at", "version_stamp", "generation_id", "correlation_id"};

// Names that are not text match nothing, so an odd key in a stored map is passed over, not raised
// on. The comparison is exact and sets no Python error, so its result needs no error check.
bool is_record_field(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  for (const char* field : kRecordFields)
    if (PyUnicode_CompareWithASCIIString(name.ptr(), field) == 0) return true;
  return false;
}

// The suffix is joined on before the key rule runs, so the rule sees the whole name: for `repo`
// "a" it is given "a_checkpoint".
nb::object checkpoint_key(nb::handle self, nb::handle repo) {
  return key_rule(self, py_str_concat({qv::py::py_str(repo), nb::str("_checkpoint")}));
}

/// True when the stored checkpoint `doc` under `key` is another repository's (the key rule is
/// lossy). A native record may carry a `repo` of its own; one whose key lies elsewhere still
/// counts as the caller's.
bool other_checkpoint(nb::handle self, nb::handle doc, nb::handle repo, nb::handle key) {
  // The callback goes through `checkpoint_key`, not the bare key rule, because `key` was made with
  // the suffix and a name must be keyed the same way to be compared with it.
  return held_by_other(doc, "repo", repo, key, [&](nb::handle name) { return checkpoint_key(self, name); });
}

// Stands in for the native record when the caller passes none. Both totals are the length of
// `files_completed`: three paths give `total_files` 3 and `files_completed` 3, while the paths
// themselves are kept in `pipeline_state`.
nb::dict plain_checkpoint(nb::handle key, nb::handle repo, nb::handle batch_index, nb::handle files_completed,
                          nb::handle now, nb::handle generation_id, nb::handle pipeline_state) {
  nb::int_ count = py_len(files_completed);
  nb::dict doc;
  doc["_key"] = key;
  doc["repo"] = repo;
  doc["stage"] = "parse";
  doc["stage_complete"] = false;
  doc["batch_index"] = batch_index;
  doc["total_files"] = count;
  doc["files_completed"] = count;
  doc["batch_files"] = nb::list();
  doc["stage_completed_files"] = nb::list();
  doc["created_at"] = now;
  doc["updated_at"] = now;
  // An empty id is stored as 0, so the field is present on this path and the later fill-in by the
  // caller does not apply.
  doc["generation_id"] = is_empty(generation_id) ? nb::object(nb::int_(0)) : nb::borrow(generation_id);
  doc["_pipeline_state"] = pipeline_state;
  return doc;
}

}  // namespace

void save_indexing_checkpoint(nb::handle self, nb::handle repo, nb::handle batch_index, nb::handle files_completed,
                              nb::handle stats, nb::handle tree_hash, nb::handle head_sha,
                              nb::handle rust_checkpoint, nb::handle generation_id) {
  nb::object checkpoints = collection(self, "indexing_checkpoints");
  nb::object key = checkpoint_key(self, repo);
  nb::object now = qv::py::py_utc_now_iso();

  nb::dict pipeline_state;
  pipeline_state["completed_file_paths"] = files_completed;
  pipeline_state["stats"] = stats;
  pipeline_state["tree_hash"] = tree_hash;
  pipeline_state["head_sha"] = head_sha;

  nb::dict doc;
  // An empty map counts as no record and takes the plain path.
  if (!rust_checkpoint.is_none() && qv::py::py_truthy(rust_checkpoint)) {
    // A dict skips the import and the instance test; any other type must be a Mapping, or a
    // TypeError names it before anything is written.
    if (!PyDict_Check(rust_checkpoint.ptr())) {
      nb::object mapping = qv::py::py_import("collections.abc").attr("Mapping");
      int is_map = PyObject_IsInstance(rust_checkpoint.ptr(), mapping.ptr());
      if (is_map < 0) throw nb::python_error();
      if (!is_map) {
        PyErr_Format(PyExc_TypeError, "rust_checkpoint must be a map, not %s", Py_TYPE(rust_checkpoint.ptr())->tp_name);
        throw nb::python_error();
      }
    }
    // The record's own fields first, in its order; what the store adds comes after them.
    if (PyDict_Merge(doc.ptr(), rust_checkpoint.ptr(), 1) < 0) throw nb::python_error();
    // These are set after the merge so that they win over the record's own values. `repo` is the
    // exception: one the record carries is kept.
    doc["_key"] = key;
    if (!doc.contains("repo")) doc["repo"] = repo;
    doc["batch_index"] = batch_index;
    doc["updated_at"] = now;
    doc["_pipeline_state"] = pipeline_state;
  } else {
    doc = plain_checkpoint(key, repo, batch_index, files_completed, now, generation_id, pipeline_state);
  }
  // Reached with effect only for a native record that lacks the field; an id already in the record
  // is not replaced.
  if (!generation_id.is_none() && !doc.contains("generation_id")) doc["generation_id"] = generation_id;

  nb::object stored = self.attr("_coerce_doc")(checkpoints.attr("get")(key));
  if (stored.is_none()) {
    checkpoints.attr("insert")(doc);
    return;
  }
  // Tested before the write, since an update under a shared key would mix two repositories'
  // checkpoints.
  if (other_checkpoint(self, stored, repo, key))
    raise_key_held("indexing_checkpoints", key, describe_repo(repo), describe_repo(py_get(stored, "repo", nb::none())));
  // An update merges into the stored document, so a field absent from `doc` keeps its stored
  // value: a plain save after a native one leaves `total_batches` as it was.
  checkpoints.attr("update")(named_by_key(doc));
}

// Answers None both for a missing checkpoint and for one that belongs to another repository.
// Otherwise the stored layout is turned back into the caller's: the native record under
// `rust_checkpoint`, the pipeline's fields at the top level.
nb::object get_indexing_checkpoint(nb::handle self, nb::handle repo) {
  nb::object key = checkpoint_key(self, repo);
  nb::object checkpoints = collection(self, "indexing_checkpoints");
  std::optional<nb::object> stored = read_if_present(checkpoints, key);
  if (!stored) return nb::none();
  nb::object doc = self.attr("_coerce_doc")(*stored);
  if (doc.is_none() || other_checkpoint(self, doc, repo, key)) return nb::none();

  // Popped, so the nested state does not appear in the result or in the record built next.
  nb::object pipeline_state = doc.attr("pop")("_pipeline_state", nb::none());
  if (map_contains(doc, "stage") && !map_contains(doc, "rust_checkpoint")) {
    // Taken before the pipeline's list replaces `files_completed`, so the record keeps its count.
    nb::dict record;
    // Only the listed fields are copied, which leaves out `_key` and other store fields. `doc`
    // gains its new entry after the loop, as a dict must not grow while it is iterated.
    for (nb::handle name : doc)
      if (is_record_field(name)) record[name] = doc[name];
    doc["rust_checkpoint"] = record;
  }
  // With three files done, `files_completed` turns from 3 into the list of three paths, while
  // `rust_checkpoint` still holds 3. Without pipeline state the count stays in place.
  if (!pipeline_state.is_none() && qv::py::py_truthy(pipeline_state)) {
    doc["files_completed"] = py_get(pipeline_state, "completed_file_paths", nb::list());
    doc["stats"] = py_get(pipeline_state, "stats", nb::none());
    doc["tree_hash"] = py_get(pipeline_state, "tree_hash", nb::none());
    doc["head_sha"] = py_get(pipeline_state, "head_sha", nb::none());
  }
  return doc;
}

// Does nothing when there is no checkpoint, so it can be repeated.
void delete_indexing_checkpoint(nb::handle self, nb::handle repo) {
  nb::object key = checkpoint_key(self, repo);
  nb::object checkpoints = collection(self, "indexing_checkpoints");
  std::optional<nb::object> stored = read_if_present(checkpoints, key);
  if (!stored) return;
  // The key alone does not prove ownership, so the document is read and compared before the
  // delete.
  if (other_checkpoint(self, self.attr("_coerce_doc")(*stored), repo, key)) return;
  checkpoints.attr("delete")(key);
}

}  // namespace qv::tarnelle
