// quorvane.watcher: the file watcher that re-indexes a repository batch by batch as its files
// change, under the repository's index lock; and the recursive file watch it listens to.
#include "watcher.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace qw = qv::watcher;

namespace qv::watcher {
// Builds the quorvane.watcher Python module over functions of qv::watcher. Module setup first
// stores the Python collaborators as module attributes, then binds the file watch, the FileWatcher
// class and the free functions. The bound methods mostly pass the Python object itself on, so the
// watcher's state can be read as Python attributes, as is_running does with _running. Naming the
// coroutines walks what is already in the module, so it has to follow every binding. This handle
// holds no reference of its own: it is valid only while the module lives.
nb::handle g_module;
}  // namespace qv::watcher

namespace {

using qv::py::import_name;
using qv::py::self_of;

void bind_file_watcher(nb::module_& m) {
  // dynamic_attr gives each instance a __dict__, so attributes without a C++ field can be set on
  // it.
  nb::class_<qw::FileWatcher>(m, "FileWatcher", nb::dynamic_attr(),
                              "Watches one repository and re-indexes its changed files batch by batch.")
      .def(
          "__init__",
          [](qw::FileWatcher* p, nb::object repo_path, nb::object repo_name, nb::object debounce_ms,
             nb::object ingest_commits) {
            // nanobind hands __init__ raw storage, so the C++ object must be constructed in place
            // before watcher_init or anything else uses it.
            new (p) qw::FileWatcher();
            qw::watcher_init(self_of(p), repo_path, repo_name, debounce_ms, ingest_commits);
          },
          "repo_path"_a.none(), "repo_name"_a.none() = "default", "debounce_ms"_a.none() = 500,
          "ingest_commits"_a.none() = nb::none())
      .def("_load_commit_settings", [](nb::handle self) { qw::load_commit_settings(self); },
           "Copy the repository's commit options onto the pipeline.")
      .def("_should_watch", [](nb::handle self, nb::handle path) { return qw::should_watch(self, path); },
           "path"_a.none(), "True when the native core admits the path and, for a file, knows its language.")
      .def("_filter_changes", [](nb::handle self, nb::handle changes) { return qw::filter_changes(self, changes); },
           "changes"_a.none(), "The changes of one batch to apply, with ignore-file reconciliation.")
      .def("_handle_change", &qw::handle_change, "change_type"_a.none(), "file_path"_a.none(),
           "lock"_a.none() = nb::none(), "Apply one change through the pipeline; returns its result map.")
      .def("_post_batch_maintenance", &qw::post_batch_maintenance, "lock"_a.none() = nb::none(),
           "Search-cache invalidation, then commit processing.")
      .def("watch", &qw::watch, "callback"_a.none() = nb::none(),
           "Watch the repository and apply each debounced batch until stopped.")
      .def("_check_fingerprint_drift", [](nb::handle self) { qw::check_fingerprint_drift(self); },
           "Warn when the scan configuration changed since the repository was indexed.")
      .def("_on_watch_done", [](nb::handle self, nb::handle task) { qw::on_watch_done(self, task); },
           "task"_a.none())
      .def("start", &qw::start, "Run watch() as a background task.")
      .def("stop", &qw::stop, "Stop the loop and await its task.")
      .def_prop_ro("is_running", [](nb::handle self) { return self.attr("_running"); });
}

}  // namespace

QV_MODULE(watcher, m) {
  qv::py::init_module(m);
  qw::g_module = m;
  // Python code can replace this and the attributes below on the module. Native code sees a
  // replacement only if it reads the attribute at each use instead of keeping the object.
  m.attr("asyncio") = qv::py::py_import("asyncio");
  m.attr("logging") = qv::py::py_import("logging");
  m.attr("Path") = import_name("pathlib", "Path");
  // The recursive file watch: its change kinds and the watch itself.
  qw::register_file_watch(m);
  // Everything after kw_only must be named: awatch(p, debounce=200) is accepted, awatch(p, 200) is
  // a TypeError.
  m.def("awatch", &qw::awatch, "path"_a, nb::kw_only(), "debounce"_a = 500, "step"_a = 100,
        "recursive"_a = true,
        "Watch `path` (recursively by default) from now on; iterate asynchronously for batches, each a set "
        "of (Change, path text), grouped until `step` ms pass without a change or `debounce` ms after the "
        "first one.");
  m.attr("IndexingPipeline") = import_name("quorvane.indexer.pipeline", "IndexingPipeline");
  m.attr("get_arango") = import_name("quorvane.storage.tarnelle", "get_arango");
  m.attr("IndexingLockError") = import_name("quorvane.storage.pelloran", "IndexingLockError");
  m.attr("IndexLock") = import_name("quorvane.storage.pelloran", "IndexLock");
  m.attr("LockLostError") = import_name("quorvane.storage.pelloran", "LockLostError");
  m.attr("get_redis") = import_name("quorvane.storage.pelloran", "get_redis");
  m.attr("logger") = qv::py::get_logger("quorvane.watcher");
  bind_file_watcher(m);
  m.def("watch_repository", &qw::watch_repository, "repo_path"_a.none(), "repo_name"_a.none() = "default",
        "ingest_commits"_a.none() = nb::none(), "Watch one repository until the loop ends.");
  // Wraps the bound functions in the module's dict and, one level down, in the dicts of its
  // classes, so that a native coroutine they return carries their __qualname__. A function bound
  // after this call would return coroutines named "native_coroutine".
  qv::py::name_coroutines(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
