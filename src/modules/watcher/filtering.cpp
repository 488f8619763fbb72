// Which changed paths the watcher acts on (the native core's path filter, then a language test
// for files), reconciliation of the index after an ignore file changed, and the scan
// configuration drift check made when a watcher starts.
#include "py/errors.hpp"
#include "py/json_reader.hpp"
#include "py/json_writer.hpp"
#include "watcher.hpp"

#include <sys/stat.h>

namespace qv::watcher {

namespace {

// Decides which test should_watch applies. A directory or other kind passes once the path filter
// admits it, while a regular or missing path must also have a known language.
enum class PathKind { missing, directory, regular, other };

/// What is at `path` now, following links as the host's path tests do; a path that cannot be
/// examined counts as missing.
PathKind kind_of(nb::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) {
    // The failed conversion leaves a Python error set. It must be cleared because this function
    // returns normally, and a leftover error would surface in some later, unrelated call.
    PyErr_Clear();
    return PathKind::missing;
  }
  struct stat st;
  int rc = ::stat(PyBytes_AS_STRING(encoded), &st);
  // The converter hands over a new reference, released here before the result is examined so that
  // both outcomes free it.
  Py_DECREF(encoded);
  if (rc != 0) return PathKind::missing;
  if (S_ISDIR(st.st_mode)) return PathKind::directory;
  if (S_ISREG(st.st_mode)) return PathKind::regular;
  return PathKind::other;
}

// The type test comes first because the ASCII comparison requires a str object. The match is exact
// and case-sensitive, on the bare name, so an ignore file in a subdirectory counts too.
bool is_ignore_file_name(nb::handle name) {
  return PyUnicode_Check(name.ptr()) && (PyUnicode_CompareWithASCIIString(name.ptr(), ".gitignore") == 0 ||
                                         PyUnicode_CompareWithASCIIString(name.ptr(), ".quorvaneignore") == 0);
}

nb::object native_core() {
  return py::py_import("quorvane_core_py");
}

nb::object build_scan_config(nb::handle repo_path) {
  return py::py_import("quorvane.fenwary").attr("build_scan_config")(repo_path);
}

nb::object settings() {
  return py::py_import("quorvane.config").attr("settings");
}

// Asks the core through a JSON request. Errors are left to the caller: should_watch handles a
// missing core itself, while those from reconcile reach filter_changes.
bool admitted(nb::handle core, nb::handle scan_config, nb::handle path_text, bool is_dir) {
  nb::dict request;
  request["scan_config"] = scan_config;
  request["path"] = path_text;
  request["is_dir"] = is_dir;
  return py::py_truthy(core.attr("should_index_path")(py::json_dumps_str(request)));
}

/// The language of a path, with the custom mappings when the setting holds any; None if unknown.
nb::object language_of(nb::handle core, nb::handle path_text) {
  nb::object mappings = settings().attr("extra_language_mappings");
  if (py::py_truthy(mappings))
    return core.attr("language_for_path_with_mappings")(path_text, py::json_dumps_str(mappings));
  return core.attr("language_for_path")(path_text);
}

/// After an ignore file changed: removals for indexed files the rules now exclude, additions
/// for files on disk they now admit and the index lacks; appended to `result` as found.
void reconcile(nb::handle self, nb::list& result) {
  nb::object core = native_core();
  nb::object repo_path = self.attr("_repo_path");
  nb::str repo_text = py::py_str(repo_path);
  // Must come before the first admitted() call below, so that the answers don't rest on rules
  // cached before the edit.
  core.attr("invalidate_ignore_cache")(repo_text);
  log_text(py::LogLevel::info, nb::str("Ignore cache invalidated due to ignore file change"));

  nb::object indexed = g_module.attr("get_arango")().attr("get_indexed_file_paths")(self.attr("_repo_name"));
  nb::object scan_config = build_scan_config(repo_path);
  nb::object change = g_module.attr("Change");
  for (nb::handle rel : indexed) {
    nb::object full = repo_path / rel;
    // Index entries are file paths, hence false for the directory flag. An entry that is still
    // admitted needs no change.
    if (admitted(core, scan_config, py::py_str(full), false)) continue;
    result.append(nb::make_tuple(change.attr("deleted"), full));
    py::log(g_module, py::LogLevel::info, "Removing newly-ignored file from index: %s", rel);
  }

  nb::dict request;
  request["repo"] = self.attr("_repo_name");
  request["repo_path"] = repo_text;
  request["scan_config"] = scan_config;
  // The three previous-state fields are sent as null, so the request carries no baseline. What the
  // index already holds is taken out by the set subtraction below.
  request["previous_root_hash"] = nb::none();
  request["previous_stat_cache"] = nb::none();
  request["previous_trie"] = nb::none();
  nb::object reply_text = core.attr("detect_changes_from_repo")(py::json_dumps_str(request));
  // The watcher binds no json of its own: the standard library's reads the core's reply.
  nb::object reply = py::json_loads(reply_text);
  nb::object diff = reply.attr("get")("diff");
  // A missing diff and a null one both arrive as None. The empty dict then leads to an empty added
  // list, and the last loop does nothing.
  if (diff.is_none()) diff = nb::dict();
  nb::object added = diff.attr("get")("added");
  if (added.is_none()) added = nb::list();
  nb::object added_set = nb::steal(PySet_New(added.ptr()));
  if (!added_set.is_valid()) throw nb::python_error();
  nb::object indexed_set = nb::steal(PySet_New(indexed.ptr()));
  if (!indexed_set.is_valid()) throw nb::python_error();
  // With added {a, b, c} and indexed {b}, this leaves {a, c}. Being a set, it yields the additions
  // in no fixed order.
  nb::object missing = nb::steal(PyNumber_Subtract(added_set.ptr(), indexed_set.ptr()));
  if (!missing.is_valid()) throw nb::python_error();
  for (nb::handle rel : missing) {
    nb::object full = repo_path / rel;
    if (language_of(core, py::py_str(full)).is_none()) continue;
    result.append(nb::make_tuple(change.attr("added"), full));
    py::log(g_module, py::LogLevel::info, "Backfilling newly-unignored file: %s", rel);
  }
}

}  // namespace

// A deleted file is missing on disk, so it is asked about as a non-directory and then judged by
// language from its path alone. That lets removals of source files through to the index.
bool should_watch(nb::handle self, nb::handle path) {
  try {
    nb::object core = native_core();
    nb::str path_text = py::py_str(path);
    PathKind kind = kind_of(path);
    if (!admitted(core, build_scan_config(self.attr("_repo_path")), path_text, kind == PathKind::directory))
      return false;
    if (kind == PathKind::directory || kind == PathKind::other) return true;
    return !language_of(core, path_text).is_none();
  } catch (nb::python_error& e) {
    // A core that can't be imported, or lacks a needed function, rejects the path with a warning.
    // Other errors propagate through filter_changes.
    if (!is_import_or_attribute_error(e)) throw;
    py::log(g_module, py::LogLevel::warning, "Rust extension unavailable \u2014 cannot filter path %s", path);
    return false;
  }
}

nb::list filter_changes(nb::handle self, nb::handle changes) {
  nb::list result;
  bool ignore_file_changed = false;
  nb::object path_type = g_module.attr("Path");
  for (nb::handle item : changes) {
    auto [kind, text] = py_unpack_pair(item);
    nb::object path = path_type(text);
    // Noted before the watch test, so an ignore file that is itself filtered out still triggers
    // reconciliation.
    if (is_ignore_file_name(path.attr("name"))) ignore_file_changed = true;
    if (py::py_truthy(self.attr("_should_watch")(path))) result.append(nb::make_tuple(kind, path));
  }
  if (!ignore_file_changed) return result;
  // reconcile appends as it goes, so if it fails midway, the batch is still returned with the
  // entries found up to then.
  try {
    reconcile(self, result);
  } catch (nb::python_error& e) {
    if (is_import_or_attribute_error(e)) return result;
    // Cancellation and exits are not ordinary errors and must carry on to end the watch loop.
    if (!is_ordinary_error(e)) throw;
    py::log_exc(g_module, py::LogLevel::debug, e.value(), "Failed to reconcile after ignore file change");
  }
  return result;
}

// Only reports drift and leaves the index alone. start() calls it before creating the task, so
// absorbing ordinary failures here keeps them from preventing the launch.
void check_fingerprint_drift(nb::handle self) {
  try {
    nb::object capabilities = py::py_import("quorvane.dastrow").attr("_load_capabilities")();
    int has = PySequence_Contains(capabilities.ptr(), nb::str("ignore_builtin_replace").ptr());
    // The membership test has three results: negative means a Python error is set, 0 absent, 1
    // present.
    if (has < 0) throw nb::python_error();
    if (!has) return;
    nb::object core = native_core();
    nb::object current =
        core.attr("scan_config_fingerprint")(py::json_dumps_str(build_scan_config(self.attr("_repo_path"))));
    nb::object state = g_module.attr("get_arango")().attr("load_change_detection_state")(self.attr("_repo_name"));
    nb::object stored = state.is_none() ? nb::str("") : state.attr("get")("scan_config_fingerprint", "");
    // A falsy stored fingerprint gives nothing to compare with, so no warning is logged.
    if (!py::py_truthy(stored) || py::py_eq(stored, current)) return;
    // Shortened for the log only. The comparison above used the full values, so two fingerprints
    // that differ after character 16 warn yet print alike.
    nb::object stored16 = nb::steal(PySequence_GetSlice(stored.ptr(), 0, 16));
    if (!stored16.is_valid()) throw nb::python_error();
    nb::object current16 = nb::steal(PySequence_GetSlice(current.ptr(), 0, 16));
    if (!current16.is_valid()) throw nb::python_error();
    py::log(g_module, py::LogLevel::warning,
            "Scan config fingerprint changed since last index (stored=%s, current=%s). Reconciliation will occur "
            "on next incremental index.",
            stored16, current16);
  } catch (nb::python_error& e) {
    if (is_import_or_attribute_error(e)) return;
    if (!is_ordinary_error(e)) throw;
    py::log_exc(g_module, py::LogLevel::debug, e.value(), "Fingerprint check failed");
  }
}

}  // namespace qv::watcher
