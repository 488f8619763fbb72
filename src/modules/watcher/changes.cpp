// Application of one change through the host's indexing pipeline, and the maintenance that
// follows each batch. A lost lock always leaves as LockLostError; other failures of a change
// become an error result, other failures of maintenance are logged.
#include "watcher.hpp"

#include <optional>

namespace qv::watcher {

using namespace nb::literals;

namespace {

/// LockLostError, and anything outside the Exception family (cancellation), go on.
bool passes_through(const nb::python_error& e) {
  // The order matters for cancellation: the first test already decides, so LockLostError is not
  // looked up on the module. The match also accepts subclasses of LockLostError.
  return !is_ordinary_error(e) || e.matches(g_module.attr("LockLostError"));
}

// The base of the results made here rather than by the pipeline; the error case adds an "error"
// entry to it.
nb::dict result_map(nb::handle rel_text, const char* status) {
  nb::dict out;
  out["file"] = rel_text;
  out["status"] = status;
  return out;
}

}  // namespace

Coro handle_change(nb::object self, nb::object change_type, nb::object file_path, nb::object lock) {
  nb::object repo_path = self.attr("_repo_path");
  nb::str rel_text = py::py_str(file_path.attr("relative_to")(repo_path));
  log_text(py::LogLevel::info, py_str_concat({nb::str("Change detected: "), change_type.attr("name"), nb::str(" - "), rel_text}));
  // Placed before the try, so a failed check is raised to the caller and the pipeline is not
  // touched.
  if (!lock.is_none()) co_await lock.attr("assert_held")();

  std::optional<nb::python_error> failure;
  try {
    nb::object change = g_module.attr("Change");
    // Removal identifies the file by its path relative to the repository, while indexing below
    // takes the full path plus the root.
    if (py::py_eq(change_type, change.attr("deleted"))) {
      nb::object result = co_await self.attr("_pipeline").attr("remove_file")(rel_text, "lock"_a = lock);
      log_text(py::LogLevel::info, py_str_concat({nb::str("Removed from index: "), rel_text}));
      co_return result;
    }
    if (py::py_eq(change_type, change.attr("added")) || py::py_eq(change_type, change.attr("modified"))) {
      nb::object result = co_await self.attr("_pipeline")
                              .attr("index_file")(file_path, "repo_root"_a = repo_path, "lock"_a = lock);
      // The defaults serve the log line only: an empty result logs as "indexed" with 0 chunks, and
      // the pipeline's result is returned unchanged.
      nb::object status = result.attr("get")("status", "indexed");
      nb::object chunks = result.attr("get")("chunks", 0);
      log_text(py::LogLevel::info,
               py_str_concat({status, nb::str(": "), rel_text, nb::str(" ("), chunks, nb::str(" chunks)")}));
      co_return result;
    }
  } catch (nb::python_error& e) {
    if (passes_through(e)) throw;
    failure.emplace(std::move(e));
  }
  if (failure) {
    nb::str text = py::py_str(failure->value());
    log_text(py::LogLevel::error,
             py_str_concat({nb::str("Error handling "), change_type.attr("name"), nb::str(" for "), rel_text, nb::str(": "), text}));
    nb::dict out = result_map(rel_text, "error");
    out["error"] = text;
    co_return out;
  }
  // Reached when the change equals none of the three known kinds; the pipeline was not called.
  co_return result_map(rel_text, "skipped");
}

// Runs two independent steps, so an ordinary failure of the cache step does not prevent commit
// processing. Losing the lock stops both.
Coro post_batch_maintenance(nb::object self, nb::object lock) {
  std::optional<nb::python_error> failure;
  try {
    if (!lock.is_none()) co_await lock.attr("assert_held")();
    co_await self.attr("_pipeline").attr("_invalidate_cache")();
  } catch (nb::python_error& e) {
    if (passes_through(e)) throw;
    failure.emplace(std::move(e));
  }
  if (failure) {
    log_text(py::LogLevel::debug, py_str_concat({nb::str("Cache invalidation error (non-fatal): "), failure->value()}));
    // Without this reset, a cache failure would be logged a second time as a commit failure even
    // when the second step succeeds.
    failure.reset();
  }
  try {
    // Asserted again because the lock may have been lost while the cache step was awaited.
    if (!lock.is_none()) co_await lock.attr("assert_held")();
    co_await self.attr("_pipeline").attr("_process_commits")(self.attr("_repo_path"));
  } catch (nb::python_error& e) {
    if (passes_through(e)) throw;
    failure.emplace(std::move(e));
  }
  if (failure)
    log_text(py::LogLevel::warning, py_str_concat({nb::str("Commit processing error (non-fatal): "), failure->value()}));
  co_return nb::none();
}

}  // namespace qv::watcher
