// FileWatcher: construction, commit options, the watch loop with its per-batch lock policy,
// and the background task's lifecycle (start, stop, done callback).
#include "py/asyncio_api.hpp"
#include "py/context_manager.hpp"
#include "py/errors.hpp"
#include "py/json_writer.hpp"
#include "watcher.hpp"

#include <optional>

namespace qv::watcher {

using namespace nb::literals;

namespace {

/// How many cancellations of the running task are pending (through the module's `asyncio`).
long cancel_requests() { return py::cancel_requests(g_module.attr("asyncio")); }

/// One `anext(iterator)` awaitable, as `async for` gets it.
nb::object anext_of(nb::handle iterator) {
  PyTypeObject* tp = Py_TYPE(iterator.ptr());
  if (!tp->tp_as_async || !tp->tp_as_async->am_anext) {
    PyErr_Format(PyExc_TypeError,
                 "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                 tp->tp_name);
    throw nb::python_error();
  }
  PyObject* awaitable = tp->tp_as_async->am_anext(iterator.ptr());
  if (!awaitable) throw nb::python_error();
  return nb::steal(awaitable);
}

/// Pushes the custom language mappings to the native core when the setting holds any.
void push_language_mappings() {
  nb::object settings = py::py_import("quorvane.config").attr("settings");
  if (!py::py_truthy(settings.attr("extra_language_mappings"))) return;
  py::py_import("quorvane.dastrow").attr("require_capability")("custom_language_mappings",
                                                                "extra_language_mappings config");
  nb::object core = py::py_import("quorvane_core_py");
  core.attr("set_custom_lang_mappings")(py::json_dumps_str(settings.attr("extra_language_mappings")));
}

/// Applies the batch without the index lock (the cache server could not be used). Its
/// failures end the watch.
Coro apply_unlocked(nb::object self, nb::object callback, nb::object filtered) {
  for (nb::handle item : filtered) {
    auto [kind, path] = py_unpack_pair(item);
    nb::object result = co_await self.attr("_handle_change")(kind, path);
    if (py::py_truthy(callback)) callback(result);
  }
  co_await self.attr("_post_batch_maintenance")();
  co_return nb::none();
}

/// `list(items)`.
nb::list as_list(nb::handle items) {
  PyObject* list = PySequence_List(items.ptr());
  if (!list) throw nb::python_error();
  return nb::steal<nb::list>(list);
}

/// The changes of `earlier` and then of `later`, one per path: a path in both keeps its later
/// change, at the later position.
nb::list merge_changes(nb::handle earlier, nb::handle later) {
  nb::dict by_path;
  for (nb::handle changes : {earlier, later}) {
    for (nb::handle item : changes) {
      nb::object path = py_unpack_pair(item).second;
      int found = PyDict_Contains(by_path.ptr(), path.ptr());
      if (found < 0 || (found == 1 && PyDict_DelItem(by_path.ptr(), path.ptr()) < 0)) throw nb::python_error();
      by_path[path] = item;
    }
  }
  return as_list(by_path.values());
}

/// One batch under the repository's index lock, with the failure policy of the loop. Returns
/// true when the batch was not applied because another indexer held the lock: its changes are
/// then carried over to the next batch, so none is lost.
Coro process_batch(nb::object self, nb::object callback, nb::object filtered) {
  bool lock_acquired = false;
  std::optional<nb::python_error> failure;
  try {
    nb::object redis = co_await g_module.attr("get_redis")();
    nb::object scope = g_module.attr("IndexLock")(redis, self.attr("_repo_name"), "wait"_a = true,
                                                  "wait_timeout"_a = 30);
    py::AsyncWithBlock block(scope);
    nb::object lock = co_await block.enter();
    lock_acquired = true;
    std::optional<nb::python_error> inside;
    try {
      co_await lock.attr("assert_held")("force"_a = true);
      for (nb::handle item : filtered) {
        auto [kind, path] = py_unpack_pair(item);
        nb::object result = co_await self.attr("_handle_change")(kind, path, "lock"_a = lock);
        if (py::py_truthy(callback)) callback(result);
      }
      co_await lock.attr("assert_held")("force"_a = true);
      co_await self.attr("_post_batch_maintenance")("lock"_a = lock);
    } catch (...) {
      inside.emplace(py::current_python_error());
    }
    // Leaving always releases the lock before any failure is looked at.
    if (inside) {
      nb::object suppressed = co_await block.exit_with(*inside);
      if (!py::py_truthy(suppressed)) throw std::move(*inside);
    } else {
      co_await block.exit();
    }
  } catch (...) {
    failure.emplace(py::current_python_error());
  }
  if (!failure) co_return nb::bool_(false);
  nb::python_error& e = *failure;
  if (!is_ordinary_error(e)) throw std::move(e);  // cancellation and exits end the loop
  if (e.matches(g_module.attr("LockLostError"))) {
    py::log(g_module, py::LogLevel::error,
            "Lock lost while processing watcher batch for %s; abandoning batch to prevent concurrent writes: %s",
            self.attr("_repo_name"), e.value());
    co_return nb::bool_(false);
  }
  if (e.matches(g_module.attr("IndexingLockError"))) {
    log_text(py::LogLevel::warning,
             py_str_concat({nb::str("Could not acquire lock for "), self.attr("_repo_name"),
                  nb::str(" \u2014 another index operation may be running. Retrying on next change.")}));
    co_return nb::bool_(true);
  }
  if (!lock_acquired) {
    log_text(py::LogLevel::debug, py_str_concat({nb::str("Lock unavailable ("), e.value(), nb::str("), processing without lock")}));
    failure.reset();
    co_await apply_unlocked(self, callback, filtered);
    co_return nb::bool_(false);
  }
  log_text(py::LogLevel::error, py_str_concat({nb::str("Error processing batch: "), e.value()}));
  co_return nb::bool_(false);
}

/// Closes the watch held in `held` when the frame that owns it goes, however it goes (return,
/// error, cancellation, or the collector clearing a frame stranded on a closed loop).
struct CloseWatchOnExit {
  nb::handle held;  // a list parameter of the same frame, so it outlives this guard
  ~CloseWatchOnExit() {
    for (nb::handle it : held) close_if_file_watch(it);
  }
};

/// The batches of the recursive watch, each filtered and applied; returns when the stream
/// ends or `_running` was cleared. A batch dropped because another indexer held the lock is
/// applied together with the next one. The watch lives only in `held` (a parameter, which the
/// collector sees), so a frame stranded on a closed loop can still be collected.
Coro watch_batches(nb::object self, nb::object callback, nb::list held) {
  push_language_mappings();
  self.attr("_load_commit_settings")();
  held.append(g_module.attr("awatch")(self.attr("_repo_path"), "debounce"_a = self.attr("_debounce_ms"),
                                      "recursive"_a = true, "step"_a = 100));
  CloseWatchOnExit closer{held};
  PyObject* source = PyList_GET_ITEM(held.ptr(), 0);
  PyObject* iterator = PyObject_GetAIter(source);
  if (!iterator) throw nb::python_error();
  if (iterator == source)
    Py_DECREF(iterator);
  else
    held.append(nb::steal(iterator));
  Py_ssize_t source_slots = PyList_GET_SIZE(held.ptr());
  nb::list carried;  // the changes of a batch dropped on lock contention, applied with the next
  for (;;) {
    nb::object batch;
    std::optional<nb::python_error> end;
    // The pending __anext__ is kept in `held` too, not in a temporary of the await: the frame's
    // temporaries are invisible to the collector.
    held.append(anext_of(PyList_GET_ITEM(held.ptr(), source_slots - 1)));
    try {
      batch = co_await nb::handle(PyList_GET_ITEM(held.ptr(), source_slots));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_StopAsyncIteration)) throw;
      end.emplace(std::move(e));
    }
    if (PyList_SetSlice(held.ptr(), source_slots, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    if (end) break;
    if (!py::py_truthy(self.attr("_running"))) break;
    nb::object filtered = self.attr("_filter_changes")(batch);
    if (PyList_GET_SIZE(carried.ptr()) > 0) filtered = merge_changes(carried, filtered);
    if (!py::py_truthy(filtered)) continue;
    nb::object dropped = co_await process_batch(self, callback, filtered);
    carried = py::py_truthy(dropped) ? as_list(filtered) : nb::list();
  }
  co_return nb::none();
}

}  // namespace

void watcher_init(nb::handle self, nb::object repo_path, nb::object repo_name, nb::object debounce_ms,
                  nb::object ingest_commits) {
  self.attr("_repo_path") = g_module.attr("Path")(repo_path);
  self.attr("_repo_name") = repo_name;
  self.attr("_debounce_ms") = debounce_ms;
  self.attr("_pipeline") = g_module.attr("IndexingPipeline")(repo_name);
  self.attr("_running") = false;
  self.attr("_task") = nb::none();
  self.attr("_ingest_commits") = ingest_commits;
}

void load_commit_settings(nb::handle self) {
  nb::object config;
  try {
    config = g_module.attr("get_arango")().attr("get_repo_config")(self.attr("_repo_name"));
    if (!py::py_truthy(config)) config = nb::dict();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    config = nb::dict();
  }
  nb::object pipeline = self.attr("_pipeline");
  nb::object own = self.attr("_ingest_commits");
  pipeline.attr("_ingest_commits") = own.is_none() ? config.attr("get")("ingest_commits", true) : own;
  pipeline.attr("_summarize_commits") = false;
  pipeline.attr("_embed_commits") = py::py_truthy(config.attr("get")("embed_commits", false));
  nb::object limit = config.attr("get")("commit_limit");
  pipeline.attr("_commit_limit") = py::py_truthy(limit) ? limit : nb::int_(500);
}

Coro watch(nb::object self, nb::object callback) {
  nb::object repo_path = self.attr("_repo_path");
  if (!py::py_truthy(repo_path.attr("exists")())) {
    nb::str message = py_str_concat({nb::str("Repository path does not exist: "), repo_path});
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw nb::python_error();
  }
  log_text(py::LogLevel::info, py_str_concat({nb::str("Starting file watcher for "), repo_path}));
  self.attr("_running") = true;

  std::optional<nb::python_error> ended;
  try {
    co_await watch_batches(self, callback, nb::list());
  } catch (...) {
    ended.emplace(py::current_python_error());
  }
  if (ended) {
    if (py::is_cancelled(*ended)) {
      log_text(py::LogLevel::info, nb::str("File watcher cancelled"));
      ended.reset();
    } else if (is_ordinary_error(*ended)) {
      log_text(py::LogLevel::error, py_str_concat({nb::str("File watcher error: "), ended->value()}));
    }
  }
  self.attr("_running") = false;
  log_text(py::LogLevel::info, nb::str("File watcher stopped"));
  if (ended) throw std::move(*ended);
  co_return nb::none();
}

void on_watch_done(nb::handle self, nb::handle task) {
  if (self.attr("_task").is(task)) self.attr("_task") = nb::none();
  if (py::py_truthy(task.attr("cancelled")())) return;
  nb::object error = task.attr("exception")();
  if (!error.is_none())
    py::log_exc(g_module, py::LogLevel::debug, error, "Watcher task finished with error");
}

Coro start(nb::object self) {
  nb::object task = self.attr("_task");
  if (!task.is_none()) {
    if (!py::py_truthy(task.attr("done")())) {
      log_text(py::LogLevel::warning, nb::str("Watcher already running"));
      co_return nb::none();
    }
    self.attr("_task") = nb::none();
  }
  self.attr("_check_fingerprint_drift")();
  nb::object created = g_module.attr("asyncio").attr("create_task")(self.attr("watch")());
  self.attr("_task") = created;
  created.attr("add_done_callback")(self.attr("_on_watch_done"));
  log_text(py::LogLevel::info, nb::str("File watcher launching in background"));
  co_return nb::none();
}

// The task's own cancellation and failures are ignored; a cancellation aimed at the task that
// called stop() (seen as a new cancel request on it) is raised again, so it is never lost,
// even when it reached the watch task and was absorbed there.
Coro stop(nb::object self) {
  self.attr("_running") = false;
  nb::object task = self.attr("_task");
  if (!task.is_none()) {
    if (!py::py_truthy(task.attr("done")())) task.attr("cancel")();
    long before = cancel_requests();
    std::optional<nb::python_error> own_cancel;
    try {
      co_await task;
    } catch (nb::python_error& e) {
      if (py::is_cancelled(e)) {
        if (cancel_requests() > before) own_cancel.emplace(std::move(e));
      } else if (!is_ordinary_error(e)) {
        throw;
      }
    }
    if (own_cancel) throw std::move(*own_cancel);
    if (cancel_requests() > before) {
      PyErr_SetNone(py::cancelled_error_type().ptr());
      throw nb::python_error();
    }
    self.attr("_task") = nb::none();
  }
  log_text(py::LogLevel::info, nb::str("File watcher stopped"));
  co_return nb::none();
}

Coro watch_repository(nb::object repo_path, nb::object repo_name, nb::object ingest_commits) {
  nb::object watcher = g_module.attr("FileWatcher")(repo_path, repo_name, "ingest_commits"_a = ingest_commits);
  co_return co_await watcher.attr("watch")();
}

}  // namespace qv::watcher
