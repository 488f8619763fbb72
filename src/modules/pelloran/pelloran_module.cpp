// quorvane.storage.pelloran: Redis cache, fenced lock primitives and the index lock.
#include "clients/redis/redis_client.hpp"
#include "pelloran.hpp"
#include "py/event_loop.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace pl = qv::pelloran;

namespace qv::pelloran {
// Both stay null until QV_MODULE fills them, so nothing may raise these errors before the module
// has loaded. Each then owns the reference made at creation.
PyObject* g_indexing_lock_error = nullptr;
PyObject* g_lock_lost_error = nullptr;
}  // namespace qv::pelloran

namespace {

// Returns a new reference, which the caller owns. `name` must be dotted, because Python splits it
// at the last dot into the class's __module__ and its own name.
PyObject* new_exception(const char* name, const char* doc, PyObject* base) {
  PyObject* cls = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (!cls) throw nb::python_error();
  return cls;
}

using qv::py::self_of;

// Binds the coroutine bodies as methods. None is let through because the bodies give it a meaning:
// with `ttl_seconds` None the lock code reads the setting lock_ttl, and with `owner_id` None it
// makes a new UUID4. Lock names are given without the "lock:" prefix, but the pattern of
// list_locks matches whole keys and so includes it: the key "lock:index:a" is listed under the
// name "index:a", which get_lock_info turns back into the same key.
void bind_redis_cache(nb::module_& m) {
  // The C++ struct is empty, so nb::dynamic_attr is what gives an instance room for attributes
  // such as `_client`.
  nb::class_<pl::RedisCache>(m, "RedisCache", nb::dynamic_attr(),
                             "The Redis client of the system: JSON cache, search-result cache and locks.")
      .def("__init__",
           [](pl::RedisCache* p) {
             // nanobind hands __init__ raw storage, so the C++ object is constructed in place
             // before cache_init works on the Python instance.
             new (p) pl::RedisCache();
             pl::cache_init(self_of(p));
           })
      .def("connect", &pl::cache_connect, "Make a new client from the setting redis_url and PING it.")
      .def("close", &pl::cache_close, "Close the client when one is held (it stays in _client).")
      .def_prop_ro(
          "client", [](nb::handle self) { return pl::cache_client(self); },
          "The client; RuntimeError before the first connect().")
      .def("get", &pl::cache_get, "key"_a.none())
      .def("set", &pl::cache_set, "key"_a.none(), "value"_a.none(), "ttl"_a.none() = nb::none())
      .def("delete", &pl::cache_delete, "key"_a.none())
      .def("delete_pattern", &pl::cache_delete_pattern, "pattern"_a.none())
      .def("count_pattern", &pl::cache_count_pattern, "pattern"_a.none())
      .def("invalidate_file", &pl::cache_invalidate_file, "file_path"_a.none())
      .def("_make_search_key", &pl::make_search_key, "query"_a.none(), "search_type"_a.none(), "kwargs"_a)
      .def("get_search_results", &pl::cache_get_search_results, "query"_a.none(), "search_type"_a.none(),
           "kwargs"_a)
      .def("cache_search_results", &pl::cache_cache_search_results, "query"_a.none(), "search_type"_a.none(),
           "results"_a.none(), "kwargs"_a)
      .def("invalidate_search_cache", &pl::cache_invalidate_search_cache, "repo"_a.none() = nb::none())
      .def("clear_all_runtime_state", &pl::cache_clear_all_runtime_state)
      .def("acquire_lock", &pl::acquire_lock, "lock_name"_a.none(), "ttl_seconds"_a.none() = nb::none(),
           "owner_id"_a.none() = nb::none())
      .def("acquire_lock_with_token", &pl::acquire_lock_with_token, "lock_name"_a.none(),
           "ttl_seconds"_a.none() = nb::none(), "owner_id"_a.none() = nb::none())
      .def("extend_lock", &pl::extend_lock, "lock_name"_a.none(), "owner_id"_a.none(),
           "ttl_seconds"_a.none() = nb::none())
      .def("release_lock", &pl::release_lock, "lock_name"_a.none(), "owner_id"_a.none())
      .def("force_release_lock", &pl::force_release_lock, "lock_name"_a.none())
      .def("is_locked", &pl::is_locked, "lock_name"_a.none())
      .def("is_lock_owner", &pl::is_lock_owner, "lock_name"_a.none(), "owner_id"_a.none())
      .def("get_lock_info", &pl::get_lock_info, "lock_name"_a.none())
      .def("list_locks", &pl::list_locks, "pattern"_a.none() = "lock:index:*");
}

// Binds the lock as an async context manager. The three properties have no setter and read the
// instance attribute at each access, so they show its present value. A block that ends without an
// exception passes None for all three arguments of __aexit__.
void bind_index_lock(nb::module_& m) {
  // Weakly referable: a host keeps what it knows of a lock for as long as the lock is in use.
  nb::class_<pl::IndexLock>(m, "IndexLock", nb::dynamic_attr(), nb::is_weak_referenceable(),
                            "Per-repository indexing lock with fencing token and heartbeat.")
      .def(
          "__init__",
          [](pl::IndexLock* p, nb::object redis_cache, nb::object repo_name, nb::object wait,
             nb::object wait_timeout) {
            new (p) pl::IndexLock();
            pl::index_lock_init(self_of(p), redis_cache, repo_name, wait, wait_timeout);
          },
          "redis_cache"_a.none(), "repo_name"_a.none(), "wait"_a.none() = false,
          "wait_timeout"_a.none() = nb::none())
      .def_prop_ro("lock_lost", [](nb::handle self) { return self.attr("_lock_lost"); })
      .def_prop_ro("owner_id", [](nb::handle self) { return self.attr("_owner_id"); })
      .def_prop_ro("fencing_token", [](nb::handle self) { return self.attr("_fencing_token"); })
      .def("__aenter__", &pl::index_lock_enter)
      .def("__aexit__", &pl::index_lock_exit, "exc_type"_a.none(), "exc_val"_a.none(), "exc_tb"_a.none())
      .def("_wait_for_lock", &pl::index_lock_wait_for_lock)
      .def("_heartbeat_loop", &pl::index_lock_heartbeat_loop)
      .def("assert_held", &pl::index_lock_assert_held, "force"_a.none() = false);
}

}  // namespace

QV_MODULE(pelloran, m) {
  qv::py::init_module(m);
  // Set before anything else is bound, since the lock code reaches asyncio, time and uuid through
  // this handle.
  pl::g_module = m;
  // Load-time bindings, looked up again at every use so a host or a test may replace them.
  m.attr("asyncio") = qv::py::py_import("asyncio");
  m.attr("json") = qv::py::py_import("json");
  m.attr("logging") = qv::py::py_import("logging");
  m.attr("time") = qv::py::py_import("time");
  // Source of the owner ids made up for callers that give none; a replacement must offer uuid4().
  m.attr("uuid") = qv::py::py_import("uuid");
  qv::redis::bind_redis_client(m, "Redis");
  // The object is fetched once, at load: rebinding the name in quorvane.config later does not
  // change what this module holds.
  m.attr("settings") = qv::py::py_import("quorvane.config").attr("settings");
  m.attr("logger") = qv::py::get_logger("quorvane.storage.pelloran");
  // The script attributes are copies for Python readers. The lock functions send the C++
  // constants, so replacing an attribute here does not change what the server runs.
  m.attr("ACQUIRE_LOCK_SCRIPT") = pl::ACQUIRE_LOCK_SCRIPT;
  m.attr("EXTEND_LOCK_SCRIPT") = pl::EXTEND_LOCK_SCRIPT;
  m.attr("RELEASE_LOCK_SCRIPT") = pl::RELEASE_LOCK_SCRIPT;
  // The releases that follow cancelled acquisitions are held by their loop's engine until they
  // end or the loop closes; the tests look at them here.
  m.def("_pending_lock_releases", []() { return qv::py::LoopEngine::current()->kept_tasks(); });

  // resolve() finds this function by its name at each call, so renaming it would break commands
  // such as the eval in release_lock.
  m.def("_resolve_redis_result", &pl::resolve_redis_result, "value"_a.none(),
        "Await `value` when it is awaitable, else return it unchanged.");
  bind_redis_cache(m);
  // Must come before LockLostError, which takes it as base, so that `except IndexingLockError`
  // catches both. With the order reversed the base would be null, and Python would silently use
  // Exception instead.
  pl::g_indexing_lock_error = new_exception("quorvane.storage.pelloran.IndexingLockError",
                                            "Raised when unable to acquire indexing lock.", PyExc_Exception);
  pl::g_lock_lost_error =
      new_exception("quorvane.storage.pelloran.LockLostError",
                    "Raised when a previously acquired lock is no longer owned.", pl::g_indexing_lock_error);
  // The module takes a reference of its own, so deleting or replacing the attribute leaves the
  // global pointer valid.
  m.attr("IndexingLockError") = nb::handle(pl::g_indexing_lock_error);
  m.attr("LockLostError") = nb::handle(pl::g_lock_lost_error);
  bind_index_lock(m);
  m.attr("_redis_cache") = nb::none();
  m.def("get_redis", &pl::get_redis, "The process-wide RedisCache, connected on first use.");
  // The last two steps run once every function and class above is on the module.
  qv::py::name_coroutines(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
