// Lock primitives with fencing tokens: one key per lock holding its owner id, one
// counter per lock name drawn atomically with the acquisition (Lua scripts).
#include "pelloran.hpp"

#include "clients/redis/redis_client.hpp"
#include "clients/redis/redis_errors.hpp"
#include "py/asyncio_api.hpp"
#include "py/event_loop.hpp"

#include <algorithm>
#include <optional>

namespace qv::pelloran {

const char* const ACQUIRE_LOCK_SCRIPT =
    "\n"
    "if redis.call('set', KEYS[1], ARGV[1], 'NX', 'EX', tonumber(ARGV[2])) then\n"
    "    local token = redis.call('incr', KEYS[2])\n"
    "    return {1, token}\n"
    "end\n"
    "return {0, 0}\n";

const char* const EXTEND_LOCK_SCRIPT =
    "\n"
    "if redis.call('get', KEYS[1]) == ARGV[1] then\n"
    "    return redis.call('expire', KEYS[1], tonumber(ARGV[2]))\n"
    "end\n"
    "return 0\n";

const char* const RELEASE_LOCK_SCRIPT =
    "\n"
    "if redis.call('get', KEYS[1]) == ARGV[1] then\n"
    "    return redis.call('del', KEYS[1])\n"
    "end\n"
    "return 0\n";

namespace {

nb::str lock_key(nb::handle name) {
  return str_of("lock:" + text_of(name));
}
nb::str token_key(nb::handle name) {
  return str_of("lock_token:" + text_of(name));
}

/// `owner_id` when true, otherwise a new UUID4 text.
nb::object owner_or_new(nb::handle owner_id) {
  if (py::py_truthy(owner_id)) return nb::borrow(owner_id);
  return py::py_str(g_module.attr("uuid").attr("uuid4")());
}

/// `ttl_seconds` when true, otherwise the setting lock_ttl read now.
nb::object ttl_or_setting(nb::handle ttl_seconds) {
  if (py::py_truthy(ttl_seconds)) return nb::borrow(ttl_seconds);
  return py::setting(g_module, "lock_ttl");
}

/// int(reply) > 0, with int()'s conversion errors.
bool int_above_zero(nb::handle reply) {
  nb::int_ value(reply);
  int above = PyObject_RichCompareBool(value.ptr(), nb::int_(0).ptr(), Py_GT);
  if (above < 0) throw nb::python_error();
  return above == 1;
}

/// The first wait before a release tries again on a new connection; each later wait is twice
/// the one before, up to kLongestRetryDelay.
constexpr double kFirstRetryDelay = 0.05;
constexpr double kLongestRetryDelay = 1.0;

/// A lost or unreachable connection, which a new connection may get past (refused credentials
/// never are).
bool connection_failed(const nb::python_error& e) {
  return e.matches(redis::connection_error()) && !e.matches(redis::authentication_error());
}

/// The TTL as seconds, as the acquisition's script reads it (a number, or text of one); 0 for
/// anything else, which the server refuses as an expiry.
double ttl_as_seconds(nb::handle ttl) {
  nb::object seconds = PyUnicode_Check(ttl.ptr()) ? nb::steal(PyFloat_FromString(ttl.ptr()))
                                                  : nb::steal(PyNumber_Float(ttl.ptr()));
  if (!seconds.is_valid()) {
    PyErr_Clear();
    return 0.0;
  }
  return PyFloat_AS_DOUBLE(seconds.ptr());
}

double monotonic() {
  return nb::cast<double>(g_module.attr("time").attr("monotonic")());
}

/// Releases `owner`'s hold on `lock_name`, if any. The acquisition went out on `client`: when a
/// connection fails, the release is sent again on a new one after a short wait, for as long as
/// the lock may still be held (the acquisition ran, if at all, before the failure was seen, so
/// its key expires at most `ttl` seconds after that), and never once `client` is closed. A
/// second compare-and-delete by the same owner id is harmless: it deletes only that owner's
/// key. An error that ends the release is logged at debug level only: the lock then runs out at
/// its expiry, as it would have without this.
Coro release_abandoned(nb::object self, nb::object lock_name, nb::object owner, nb::object ttl,
                       nb::object client) {
  double deadline = 0.0;
  double delay = kFirstRetryDelay;
  for (bool first = true;; first = false) {
    if (redis::is_closed_client(client)) {
      py::log(g_module, py::LogLevel::debug,
              "Could not release lock '%s' after a cancelled acquisition: the Redis client was closed", lock_name);
      co_return nb::none();
    }
    std::optional<nb::python_error> failure;
    try {
      co_await self.attr("release_lock")(lock_name, owner);
      co_return nb::none();
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      failure.emplace(std::move(e));
    }
    double now = monotonic();
    if (first) deadline = now + ttl_as_seconds(ttl);
    if (!connection_failed(*failure) || now >= deadline || redis::is_closed_client(client)) {
      py::log(g_module, py::LogLevel::debug, "Could not release lock '%s' after a cancelled acquisition: %s",
              lock_name, failure->value());
      co_return nb::none();
    }
    co_await g_module.attr("asyncio").attr("sleep")(std::min(delay, deadline - now));
    delay = std::min(delay * 2, kLongestRetryDelay);
  }
}

/// Awaits an acquisition whose owner id this call made up. The command may already be on its way
/// when the caller is cancelled: the server then takes the lock for an owner nobody knows, held
/// until it expires. A release by that owner id follows the acquisition on the same connection, in
/// a task of its own (held by its loop until it ends or the loop closes), so the lock is free again
/// at once; it releases nothing when the acquisition never ran or found the lock held. An owner id
/// the caller gave may hold the lock already, so its acquisitions are never undone.
Coro acquire_or_undo(nb::object self, nb::object lock_name, nb::object owner, nb::object ttl, nb::object client,
                     bool owner_made_here, nb::object acquisition) {
  try {
    co_return co_await acquisition;
  } catch (nb::python_error& e) {
    if (!owner_made_here || !py::is_cancelled(e)) throw;
    // Held by the loop's engine until it ends, or let go of when the loop closes.
    nb::object task = g_module.attr("asyncio").attr("create_task")(
        py::to_python(release_abandoned(self, lock_name, owner, ttl, client)));
    py::LoopEngine::current()->keep_until_done(task);
    throw;
  }
}

}  // namespace

Coro acquire_lock(nb::object self, nb::object lock_name, nb::object ttl_seconds, nb::object owner_id) {
  nb::object owner = owner_or_new(owner_id);
  nb::object ttl = ttl_or_setting(ttl_seconds);
  nb::object client = client_of(self);
  nb::object reply = co_await acquire_or_undo(
      self, lock_name, owner, ttl, client, !py::py_truthy(owner_id),
      client.attr("set")(lock_key(lock_name), owner, nb::arg("nx") = true, nb::arg("ex") = ttl));
  if (py::py_truthy(reply)) co_return owner;
  co_return nb::none();
}

Coro acquire_lock_with_token(nb::object self, nb::object lock_name, nb::object ttl_seconds,
                             nb::object owner_id) {
  nb::object owner = owner_or_new(owner_id);
  nb::object ttl = ttl_or_setting(ttl_seconds);
  nb::object client = client_of(self);
  nb::object reply = co_await acquire_or_undo(
      self, lock_name, owner, ttl, client, !py::py_truthy(owner_id),
      resolve(client.attr("eval")(ACQUIRE_LOCK_SCRIPT, 2, lock_key(lock_name), token_key(lock_name), owner, ttl)));
  if (!(PyList_Check(reply.ptr()) || PyTuple_Check(reply.ptr())) || nb::len(reply) < 2) co_return nb::none();
  if (!nb::int_(reply[0]).equal(nb::int_(1))) co_return nb::none();
  nb::int_ token(reply[1]);
  co_return nb::make_tuple(owner, token);
}

// A TTL below one second would make EXPIRE delete the key while the script still
// reports a renewal; it is refused before anything is sent.
// The TTL is read as the acquisition reads it: a number, or text that the script turns
// into one ("30"); text that is no number is left for the server to refuse.
Coro extend_lock(nb::object self, nb::object lock_name, nb::object owner_id, nb::object ttl_seconds) {
  nb::object ttl = ttl_or_setting(ttl_seconds);
  nb::object amount = ttl;
  if (PyUnicode_Check(ttl.ptr()) || PyBytes_Check(ttl.ptr())) {
    amount = nb::steal(PyFloat_FromString(ttl.ptr()));
    if (!amount.is_valid()) {
      PyErr_Clear();
      amount = nb::int_(1);
    }
  }
  int below = PyObject_RichCompareBool(amount.ptr(), nb::int_(1).ptr(), Py_LT);
  if (below < 0) throw nb::python_error();
  if (below) py::raise(PyExc_ValueError, "lock TTL must be at least 1 second");
  nb::object client = client_of(self);
  nb::object reply =
      co_await resolve(client.attr("eval")(EXTEND_LOCK_SCRIPT, 1, lock_key(lock_name), owner_id, ttl));
  co_return nb::bool_(py::py_truthy(reply));
}

Coro release_lock(nb::object self, nb::object lock_name, nb::object owner_id) {
  nb::object client = client_of(self);
  nb::object reply =
      co_await resolve(client.attr("eval")(RELEASE_LOCK_SCRIPT, 1, lock_key(lock_name), owner_id));
  co_return nb::bool_(int_above_zero(reply));
}

Coro force_release_lock(nb::object self, nb::object lock_name) {
  nb::object client = client_of(self);
  nb::object reply = co_await resolve(client.attr("delete")(lock_key(lock_name)));
  co_return nb::bool_(int_above_zero(reply));
}

Coro is_locked(nb::object self, nb::object lock_name) {
  nb::object client = client_of(self);
  nb::object reply = co_await resolve(client.attr("exists")(lock_key(lock_name)));
  co_return nb::bool_(int_above_zero(reply));
}

Coro is_lock_owner(nb::object self, nb::object lock_name, nb::object owner_id) {
  nb::object client = client_of(self);
  nb::object reply = co_await resolve(client.attr("get")(lock_key(lock_name)));
  co_return nb::bool_(py::py_eq(reply, owner_id));
}

Coro get_lock_info(nb::object self, nb::object lock_name) {
  nb::object client = client_of(self);
  nb::str key = lock_key(lock_name);
  nb::object ttl = co_await client.attr("ttl")(key);
  int missing = PyObject_RichCompareBool(ttl.ptr(), nb::int_(0).ptr(), Py_LT);
  if (missing < 0) throw nb::python_error();
  if (missing) co_return nb::none();
  nb::object owner = co_await client.attr("get")(key);
  nb::dict info;
  info["name"] = lock_name;
  info["ttl_remaining"] = ttl;
  info["owner"] = owner;
  co_return info;
}

Coro list_locks(nb::object self, nb::object pattern) {
  nb::object client = client_of(self);
  nb::list keys = nb::borrow<nb::list>(co_await scan_keys(client, pattern));
  nb::list locks;
  for (nb::handle key : keys) {
    std::string_view k = py::py_utf8(key);
    nb::object name =
        k.starts_with("lock:") ? nb::object(nb::str(k.data() + 5, k.size() - 5)) : nb::borrow(key);
    nb::object info = co_await self.attr("get_lock_info")(name);
    if (!info.is_none()) locks.append(info);
  }
  co_return locks;
}

}  // namespace qv::pelloran
