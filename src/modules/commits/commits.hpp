// Shared declarations of quorvane.git.commits: the module handle, small Python-value helpers and
// the operations of CommitProcessor, bound in commits_module.cpp.
//
// CommitProcessor keeps its four fields (`_repo_path`, `_repo_name`, `_llm`, `_embedder`) in the
// instance's __dict__, and the stages reach each other, the store, the services and the native
// core through Python attributes looked up at call time (self._load_commits(...),
// module.get_arango(), ...), so a host or a test can replace any of them.
#pragma once

#include "py/coro.hpp"
#include "py/errors.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/nanobind.h>

namespace qv::commits {

namespace nb = nanobind;
using py::Coro;
using py::LogLevel;

/// The module object, set once at import; the late-bound names are looked up on it.
extern nb::handle g_module;

/// The C++ side of CommitProcessor holds nothing: its state lives in the instance's __dict__.
struct CommitProcessor {};

// ---- helpers (support.cpp) ----

/// module.<name>, looked up now.
nb::object module_attr(const char* name);
/// A finished text to the module's logger at `level`, skipped when the level is off.
inline void log_text(LogLevel level, nb::handle text) { py::log_text(g_module, level, text); }
/// True when the logger would emit at `level` (so a line is only built when it is written).
bool log_on(LogLevel level);
using py::is_ordinary_error;
using py::py_get;
using py::py_getitem;
using py::py_len;
/// str(obj).strip()
nb::object stripped_text(nb::handle obj);
/// isinstance(obj, list) and len(obj) > 0.
bool is_nonempty_list(nb::handle obj);
/// a + b with Python's addition.
nb::object py_add(nb::handle a, nb::handle b);
/// obj[start:stop] with Python's slicing (stop may be None).
nb::object py_slice(nb::handle obj, nb::handle start, nb::handle stop);
/// Unix seconds as ISO-8601 text in UTC: datetime.fromtimestamp(value, timezone.utc).isoformat().
nb::object iso_utc(nb::handle unix_seconds);
/// The native core module, imported now (ImportError when the host has none).
nb::object native_core();

// ---- construction and the building blocks (processor.cpp) ----
void processor_init(nb::handle self, nb::handle repo_path, nb::handle repo_name);
nb::object load_commits(nb::handle self, nb::handle limit, nb::handle since, nb::handle since_sha);
nb::object build_ingest_payload(nb::handle self, nb::handle commit);
Coro embed_commit_text(nb::object self, nb::object message, nb::object summary);
void create_commit_edges(nb::handle self, nb::handle arango, nb::handle commit_data);

// ---- the ingest stage (ingest.cpp) ----
Coro ingest_commits(nb::object self, nb::object limit, nb::object since, nb::object since_sha,
                    nb::object embed_commits, nb::object batch_size);

// ---- the enrichment stages (enrichment.cpp) ----
Coro summarize_commits(nb::object self, nb::object limit, nb::object since, nb::object since_sha,
                       nb::object embed_commits, nb::object batch_size);
Coro embed_missing_commits(nb::object self, nb::object limit, nb::object since, nb::object since_sha,
                           nb::object batch_size);
Coro summarize_commit(nb::object self, nb::object commit);
nb::object get_commit_diff(nb::handle self, nb::handle commit, nb::handle max_chars);

// ---- orchestration, file history and the module functions (orchestration.cpp) ----
Coro process_commits(nb::object self, nb::object limit, nb::object since, nb::object since_sha,
                     nb::object summarize, nb::object embed_commits, nb::object batch_size);
nb::object get_file_history(nb::handle self, nb::handle file_path, nb::handle limit);
nb::object compact_commit_stats(nb::handle stats);
Coro process_repository_commits(nb::object repo_path, nb::object limit, nb::object summarize);

}  // namespace qv::commits
