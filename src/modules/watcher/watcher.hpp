// Shared declarations of the watcher's translation units: the module handle, the file watch
// (`awatch` and `Change`) and the FileWatcher methods bound in watcher_module.cpp.
#pragma once

#include "py/coro.hpp"
#include "py/errors.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

namespace qv::watcher {

namespace nb = nanobind;
using py::Coro;
using py::is_ordinary_error;

/// The module object (lives for the life of the process).
extern nb::handle g_module;

/// Empty C++ side of FileWatcher; its state lives in instance attributes (`_repo_path`, ...)
/// so a host or a test may read or replace it.
struct FileWatcher {};

// The recursive file watch (file_watch.cpp)
/// Creates the `Change` enum and the watch type; called once when the module loads.
void register_file_watch(nb::module_& m);
/// awatch(path, *, debounce, step, recursive): starts watching now, returns the async iterator.
nb::object awatch(nb::object path, nb::object debounce, nb::object step, nb::object recursive);
/// Closes a watch made by awatch() at once; anything else is left alone. Never raises.
void close_if_file_watch(nb::handle iterator) noexcept;

/// A finished log line to the module's logger at `level`.
inline void log_text(py::LogLevel level, nb::handle text) { py::log_text(g_module, level, text); }
using py::is_import_or_attribute_error;
using py::py_str_concat;
using py::py_unpack_pair;

// Construction and commit options (file_watcher.cpp)
void watcher_init(nb::handle self, nb::object repo_path, nb::object repo_name, nb::object debounce_ms,
                  nb::object ingest_commits);
void load_commit_settings(nb::handle self);
Coro watch(nb::object self, nb::object callback);
void on_watch_done(nb::handle self, nb::handle task);
Coro start(nb::object self);
Coro stop(nb::object self);
Coro watch_repository(nb::object repo_path, nb::object repo_name, nb::object ingest_commits);

// Filtering and reconciliation (filtering.cpp)
bool should_watch(nb::handle self, nb::handle path);
nb::list filter_changes(nb::handle self, nb::handle changes);
void check_fingerprint_drift(nb::handle self);

// Change application (changes.cpp)
Coro handle_change(nb::object self, nb::object change_type, nb::object file_path, nb::object lock);
Coro post_batch_maintenance(nb::object self, nb::object lock);

}  // namespace qv::watcher
