// Shared declarations of pelloran's translation units: the module handle, the helpers
// that reach late-bound module attributes, and the coroutine bodies bound in
// pelloran_module.cpp.
#pragma once

#include "py/coro.hpp"
#include "py/errors.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <string_view>

namespace qv::pelloran {

namespace nb = nanobind;
using py::Coro;
using py::is_ordinary_error;

/// The module object (lives for the life of the process).
extern nb::handle g_module;
/// IndexingLockError and LockLostError (created when the module loads).
extern PyObject* g_indexing_lock_error;
extern PyObject* g_lock_lost_error;

/// The lock scripts, sent with EVAL every time (never EVALSHA); every value travels through KEYS and ARGV.
extern const char* const ACQUIRE_LOCK_SCRIPT;
extern const char* const EXTEND_LOCK_SCRIPT;
extern const char* const RELEASE_LOCK_SCRIPT;

/// Empty C++ sides of the Python classes; their state lives in instance attributes so a
/// host or a test may read or replace it (`_client`, `_owner_id`, ...).
struct RedisCache {};
struct IndexLock {};

/// `module._resolve_redis_result(value)`, looked up at each call; takes `value` out of the
/// caller's argument, so `co_await resolve(command)` keeps nothing of it in a temporary.
nb::object resolve(nb::object value);
/// `self.client`: the property, so an unconnected cache raises its RuntimeError.
nb::object client_of(nb::handle self);
/// Every key that `client.scan_iter(match=pattern)` yields, in order.
Coro scan_keys(nb::object client, nb::object pattern);
/// str(obj) as std::string.
std::string text_of(nb::handle obj);
/// A Python str of exactly these UTF-8 bytes (NUL characters included).
nb::str str_of(std::string_view text);

// RedisCache (cache.cpp)
void cache_init(nb::handle self);
Coro resolve_redis_result(nb::object value);
Coro cache_connect(nb::object self);
Coro cache_close(nb::object self);
nb::object cache_client(nb::handle self);
Coro cache_get(nb::object self, nb::object key);
Coro cache_set(nb::object self, nb::object key, nb::object value, nb::object ttl);
Coro cache_delete(nb::object self, nb::object key);
Coro cache_delete_pattern(nb::object self, nb::object pattern);
Coro cache_count_pattern(nb::object self, nb::object pattern);
Coro cache_invalidate_file(nb::object self, nb::object file_path);
nb::str make_search_key(nb::handle self, nb::handle query, nb::handle search_type, nb::kwargs kwargs);
Coro cache_get_search_results(nb::object self, nb::object query, nb::object search_type, nb::kwargs kwargs);
Coro cache_cache_search_results(nb::object self, nb::object query, nb::object search_type,
                                nb::object results, nb::kwargs kwargs);
Coro cache_invalidate_search_cache(nb::object self, nb::object repo);
Coro cache_clear_all_runtime_state(nb::object self);
Coro get_redis();

// Lock primitives (lock.cpp)
Coro acquire_lock(nb::object self, nb::object lock_name, nb::object ttl_seconds, nb::object owner_id);
Coro acquire_lock_with_token(nb::object self, nb::object lock_name, nb::object ttl_seconds, nb::object owner_id);
Coro extend_lock(nb::object self, nb::object lock_name, nb::object owner_id, nb::object ttl_seconds);
Coro release_lock(nb::object self, nb::object lock_name, nb::object owner_id);
Coro force_release_lock(nb::object self, nb::object lock_name);
Coro is_locked(nb::object self, nb::object lock_name);
Coro is_lock_owner(nb::object self, nb::object lock_name, nb::object owner_id);
Coro get_lock_info(nb::object self, nb::object lock_name);
Coro list_locks(nb::object self, nb::object pattern);

// IndexLock (index_lock.cpp)
void index_lock_init(nb::handle self, nb::object redis_cache, nb::object repo_name, nb::object wait,
                     nb::object wait_timeout);
Coro index_lock_enter(nb::object self);
Coro index_lock_exit(nb::object self, nb::object exc_type, nb::object exc, nb::object tb);
Coro index_lock_wait_for_lock(nb::object self);
Coro index_lock_heartbeat_loop(nb::object self);
Coro index_lock_assert_held(nb::object self, nb::object force);

}  // namespace qv::pelloran
