// CommitProcessor's construction and the building blocks of its stages: loading commits from the
// native core, the ingest payload, embedding a commit text and a commit's edges.
#include "commits.hpp"

#include "py/json_reader.hpp"
#include "py/json_writer.hpp"

using namespace nanobind::literals;

namespace qv::commits {

namespace {

/// The kinds of scan failure that loading answers with a retry or an empty history.
bool is_scan_failure(const nb::python_error& e) {
  return e.matches(PyExc_RuntimeError) || e.matches(PyExc_OSError) || e.matches(PyExc_ValueError);
}

/// One scan_commits call: the request as JSON text, the reply parsed with the module's json.
nb::object scan(nb::handle core, nb::handle request) {
  nb::object reply = core.attr("scan_commits")(py::json_dumps_str(request));
  return py::json_loads(reply, module_attr("json"));
}

/// The first eight characters of the cursor, as the incremental log line shows them.
nb::object cursor_prefix(nb::handle since_sha) { return py_slice(since_sha, nb::none(), nb::int_(8)); }

}  // namespace

void processor_init(nb::handle self, nb::handle repo_path, nb::handle repo_name) {
  nb::object path = module_attr("Path")(repo_path);
  self.attr("_repo_path") = path;
  self.attr("_repo_name") = py::py_truthy(repo_name) ? nb::borrow(repo_name) : nb::object(path.attr("name"));
  self.attr("_llm") = module_attr("get_llm_service")();
  self.attr("_embedder") = module_attr("get_embedding_service")();
}

nb::object load_commits(nb::handle self, nb::handle limit, nb::handle since, nb::handle since_sha) {
  // The capability gate, then the native core; both are looked up here, at every call.
  py::py_import("quorvane.dastrow").attr("require_capability")("commit_history", "commit processing");
  nb::object core = native_core();

  // The scan request: the cursor and the start time only when given.
  const bool with_cursor = py::py_truthy(since_sha);
  nb::dict request;
  request["repo_path"] = py::py_str(self.attr("_repo_path"));
  request["limit"] = limit;
  if (with_cursor) request["since_sha"] = since_sha;
  if (!since.is_none()) {
    PyObject* whole = PyNumber_Long(since.attr("timestamp")().ptr());  // truncates toward zero
    if (!whole) throw nb::python_error();
    request["since_unix_ts"] = nb::steal(whole);
  }

  // A scan that fails with a cursor gets one retry without it; any other failure loads nothing.
  nb::object reply;
  bool retry = false;
  try {
    reply = scan(core, request);
  } catch (nb::python_error& e) {
    if (!is_scan_failure(e)) throw;
    if (!with_cursor) {
      log_text(LogLevel::error, nb::str("Git error: {}").format(e.value()));
      return nb::list();
    }
    py::log(g_module, LogLevel::warning, "Malformed since_sha '%s', retrying without cursor: %s", since_sha,
            e.value());
    retry = true;
  }
  if (retry) {
    PyDict_DelItemString(request.ptr(), "since_sha");
    try {
      reply = scan(core, request);
    } catch (nb::python_error& e) {
      if (!is_scan_failure(e)) throw;
      log_text(LogLevel::error, nb::str("Git error on retry: {}").format(e.value()));
      return nb::list();
    }
  }

  // The commits, newest first; with a cursor, a line saying how many are new since it.
  nb::object commits = py_get(reply, "commits", nb::list());
  nb::object count = py_len(commits);
  if (with_cursor)
    log_text(LogLevel::info,
             nb::str("Incremental: {} new commits since {}").format(count, cursor_prefix(since_sha)));
  log_text(LogLevel::info, nb::str("Found {} commits to process").format(count));
  return commits;
}

nb::object build_ingest_payload(nb::handle self, nb::handle commit) {
  nb::dict doc;
  doc["commit_sha"] = py_getitem(commit, "sha");
  doc["repo"] = self.attr("_repo_name");
  doc["message"] = py_getitem(commit, "message").attr("strip")();
  doc["author"] = py_getitem(commit, "author_name");
  doc["author_email"] = py_getitem(commit, "author_email");
  doc["timestamp"] = iso_utc(py_getitem(commit, "committed_date"));
  doc["changed_files"] = py_get(commit, "changed_files", nb::list());
  doc["summary"] = nb::none();
  doc["embedding"] = nb::none();
  return doc;
}

Coro embed_commit_text(nb::object self, nb::object message, nb::object summary) {
  try {
    nb::str text = nb::str("{}\n{}").format(py::py_str(message), py::py_str(summary));
    nb::object vector = co_await self.attr("_embedder").attr("encode_single_async")(text);
    co_return vector;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_text(LogLevel::debug, nb::str("Could not embed summarized commit text: {}").format(e.value()));
  }
  co_return nb::none();
}

void create_commit_edges(nb::handle self, nb::handle arango, nb::handle commit_data) {
  nb::object sha = py_get(commit_data, "commit_sha", nb::str(""));
  nb::object files = py_get(commit_data, "changed_files", nb::list());
  if (!py::py_truthy(sha) || !py::py_truthy(files)) return;
  nb::object repo = self.attr("_repo_name");
  for (nb::handle path : files) {
    try {
      arango.attr("add_commit_file_edge")(sha, path, "repo"_a = repo);
      // the store takes the file first here, the reverse of the commit-file edge
      arango.attr("add_modified_in_edges")(path, sha, "repo"_a = repo);
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      if (log_on(LogLevel::debug))
        log_text(LogLevel::debug, nb::str("Could not create edge for {} -> {}: {}").format(sha, path, e.value()));
    }
  }
}

}  // namespace qv::commits
