// IndexLock: the per-repository indexing lock with heartbeat, enforcement policy and
// verify interval, built on the lock primitives of RedisCache.
#include "pelloran.hpp"

#include "py/asyncio_api.hpp"

#include <optional>

namespace qv::pelloran {

namespace {

nb::object time_fn(const char* name) {
  return g_module.attr("time").attr(name)();
}

nb::object asyncio_attr(const char* name) {
  return g_module.attr("asyncio").attr(name);
}

nb::str concat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return nb::str(out.data(), out.size());
}

/// Strict raises LockLostError(message); best_effort logs a warning and returns.
void apply_policy(nb::handle self, nb::handle message) {
  std::string policy = text_of(self.attr("_enforcement"));
  if (policy == "strict") {
    nb::object exc = nb::steal(PyObject_CallOneArg(g_lock_lost_error, message.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    py::raise_object(exc);
  }
  py::log(g_module, py::LogLevel::warning, "%s; continuing due to best_effort enforcement", message);
}



/// How many cancellations of the running task are pending (through the module's `asyncio`).
long cancel_requests() { return py::cancel_requests(g_module.attr("asyncio")); }

double seconds_of(nb::handle value) {
  double out = PyFloat_AsDouble(value.ptr());
  if (out == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return out;
}

double monotonic_now() { return seconds_of(time_fn("monotonic")); }

// The lease: the lock key lives lock_ttl seconds from the moment the server handles an
// acquisition or a renewal, which is no earlier than the moment the command was sent. So the
// holder knows it holds the lock until `sent + lock_ttl` of its last successful acquisition or
// renewal, and no longer: past that moment the key may have expired and been taken by another
// indexer, whatever Redis answers afterwards. `_lease_expires_monotonic` holds that moment
// (none while the lock is not held) and `_lease_seconds` the lock_ttl it was measured with.

void start_lease(nb::handle self, double sent) {
  nb::object ttl = py::setting(g_module, "lock_ttl");
  nb::object seconds = nb::steal(PyNumber_Float(ttl.ptr()));
  if (!seconds.is_valid()) throw nb::python_error();
  self.attr("_lease_seconds") = ttl;
  self.attr("_lease_expires_monotonic") = nb::float_(sent + seconds_of(seconds));
}

void end_lease(nb::handle self) {
  self.attr("_lease_expires_monotonic") = nb::none();
}

void mark_lost(nb::handle self) {
  self.attr("_lock_lost") = true;
  self.attr("_owner_id") = nb::none();
  self.attr("_fencing_token") = nb::none();
  end_lease(self);
}

/// The moment the lease runs out, or nothing when no lease is kept (the lock is not held, or a
/// host set the owner id itself).
std::optional<double> lease_expiry(nb::handle self) {
  nb::object expires = self.attr("_lease_expires_monotonic");
  if (expires.is_none()) return std::nullopt;
  return seconds_of(expires);
}

bool ran_out(const std::optional<double>& expiry, double now) { return expiry && now >= *expiry; }

/// `awaitable`, given up once the lease runs out (`asyncio.wait_for`: the waiting command is
/// cancelled, and the Redis client keeps its place in the reply order and drops its late reply).
/// The caller has checked that the lease has not run out at `now`.
nb::object within_lease(nb::object awaitable, const std::optional<double>& expiry, double now) {
  if (!expiry) return awaitable;
  return asyncio_attr("wait_for")(awaitable, *expiry - now);
}

/// True when `e` is the TimeoutError by which `within_lease` gave its command up (raised from
/// the CancelledError of that command), not an error of the command itself.
bool is_lease_timeout(const nb::python_error& e) {
  if (!e.matches(PyExc_TimeoutError)) return false;
  nb::object cause = nb::steal(PyException_GetCause(e.value().ptr()));
  return cause.is_valid() && PyObject_IsInstance(cause.ptr(), py::cancelled_error_type().ptr()) == 1;
}

/// One acquisition; when it succeeds, the lease runs from the moment it was sent.
Coro acquire_once(nb::object self) {
  double sent = monotonic_now();
  nb::object grant = co_await self.attr("_redis").attr("acquire_lock_with_token")(self.attr("_lock_name"));
  if (!grant.is_none()) start_lease(self, sent);
  co_return grant;
}

}  // namespace

void index_lock_init(nb::handle self, nb::object redis_cache, nb::object repo_name, nb::object wait,
                     nb::object wait_timeout) {
  self.attr("_redis") = redis_cache;
  self.attr("_repo_name") = repo_name;
  self.attr("_lock_name") = concat({"index:", text_of(repo_name)});
  self.attr("_wait") = wait;
  self.attr("_wait_timeout") =
      py::py_truthy(wait_timeout) ? wait_timeout : py::setting(g_module, "lock_wait_timeout");
  self.attr("_owner_id") = nb::none();
  self.attr("_fencing_token") = nb::none();
  self.attr("_heartbeat_task") = nb::none();
  self.attr("_lock_lost") = false;
  self.attr("_last_verified_monotonic") = 0.0;
  self.attr("_lease_expires_monotonic") = nb::none();
  self.attr("_lease_seconds") = nb::none();

  nb::object raw = py::setting_or(g_module, "lock_enforcement", nb::str("strict"));
  nb::object normalised = py::py_str(raw).attr("strip")().attr("lower")();
  std::string policy = text_of(normalised);
  if (policy != "strict" && policy != "best_effort") {
    py::log(g_module, py::LogLevel::warning, "Unknown lock enforcement policy '%s'; defaulting to strict",
            normalised);
    policy = "strict";
  }
  self.attr("_enforcement") = nb::str(policy.c_str());

  nb::object interval = py::setting_or(g_module, "lock_verify_interval_seconds", nb::int_(10));
  nb::object seconds = nb::steal(PyNumber_Long(interval.ptr()));
  if (!seconds.is_valid()) throw nb::python_error();
  int below = PyObject_RichCompareBool(seconds.ptr(), nb::int_(1).ptr(), Py_LT);
  if (below < 0) throw nb::python_error();
  self.attr("_verify_interval_seconds") = below ? nb::object(nb::int_(1)) : seconds;
}

Coro index_lock_enter(nb::object self) {
  end_lease(self);
  nb::object grant;
  if (py::py_truthy(self.attr("_wait")))
    grant = co_await self.attr("_wait_for_lock")();
  else
    grant = co_await acquire_once(self);
  if (!grant.is_none()) {
    self.attr("_owner_id") = grant[0];
    self.attr("_fencing_token") = grant[1];
  }
  if (!py::py_truthy(self.attr("_owner_id"))) {
    nb::str message = concat({"Repository '", text_of(self.attr("_repo_name")),
                              "' is already being indexed. Use --wait to wait for lock, or "
                              "'quorvane locks clear' to force."});
    nb::object exc = nb::steal(PyObject_CallOneArg(g_indexing_lock_error, message.ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    py::raise_object(exc);
  }
  // A `_wait_for_lock` a host put in place does not start the lease: it runs from now.
  if (!lease_expiry(self)) start_lease(self, monotonic_now());
  self.attr("_heartbeat_task") = asyncio_attr("create_task")(self.attr("_heartbeat_loop")());
  self.attr("_last_verified_monotonic") = time_fn("monotonic");
  co_return self;
}

// Leaving absorbs the heartbeat's own cancellation; a cancellation aimed at the leaving
// task (seen as a new cancel request on it) is held until the lock is released, then
// raised again, so the caller's cancellation is never lost. A lock whose lease has run out
// is lost: no release is sent for it, and a release still waiting when the lease runs out
// is given up (the key expires on its own).
Coro index_lock_exit(nb::object self, nb::object, nb::object, nb::object) {
  std::optional<nb::python_error> own_cancel;
  nb::object task = self.attr("_heartbeat_task");
  if (!task.is_none()) {
    task.attr("cancel")();
    long before = cancel_requests();
    try {
      co_await task;
    } catch (nb::python_error& e) {
      if (!py::is_cancelled(e)) throw;
      if (cancel_requests() > before) own_cancel.emplace(std::move(e));
    }
  }
  nb::object owner = self.attr("_owner_id");
  if (PyUnicode_Check(owner.ptr()) && PyUnicode_GET_LENGTH(owner.ptr()) > 0) {
    nb::object lock_name = self.attr("_lock_name");
    std::optional<double> expiry = lease_expiry(self);
    double now = monotonic_now();
    bool given_up = ran_out(expiry, now);
    if (!given_up) {
      try {
        co_await within_lease(self.attr("_redis").attr("release_lock")(lock_name, owner), expiry, now);
      } catch (nb::python_error& e) {
        if (!is_lease_timeout(e)) throw;
        given_up = true;
      }
    }
    if (given_up) {
      py::log(g_module, py::LogLevel::error,
              "Lock '%s' lost \u2014 not released: the lease ran out, no renewal succeeded within %s s "
              "(owner %s)",
              lock_name, self.attr("_lease_seconds"), owner);
      mark_lost(self);
    }
  }
  self.attr("_owner_id") = nb::none();
  self.attr("_fencing_token") = nb::none();
  end_lease(self);
  if (own_cancel) throw std::move(*own_cancel);
  co_return nb::none();
}

Coro index_lock_wait_for_lock(nb::object self) {
  nb::object start = time_fn("time");
  for (;;) {
    nb::object elapsed = time_fn("time") - start;
    int waiting = PyObject_RichCompareBool(elapsed.ptr(), self.attr("_wait_timeout").ptr(), Py_LT);
    if (waiting < 0) throw nb::python_error();
    if (!waiting) break;
    nb::object grant = co_await acquire_once(self);
    if (!grant.is_none()) co_return grant;
    co_await asyncio_attr("sleep")(py::setting(g_module, "lock_wait_poll_interval"));
  }
  co_return nb::none();
}

// A renewal that fails, raises, or has not succeeded when the lease runs out (not sent once
// it has; given up while it waits; answered too late) loses the lock.
Coro index_lock_heartbeat_loop(nb::object self) {
  for (;;) {
    co_await asyncio_attr("sleep")(py::setting(g_module, "lock_heartbeat_interval"));
    if (self.attr("_owner_id").is_none()) co_return nb::none();
    nb::object lock_name = self.attr("_lock_name");
    nb::object owner = self.attr("_owner_id");
    std::optional<double> expiry = lease_expiry(self);
    double sent = monotonic_now();
    bool renewed = false;
    bool lease_out = ran_out(expiry, sent);
    std::optional<nb::python_error> failure;
    if (!lease_out) {
      try {
        nb::object reply =
            co_await within_lease(self.attr("_redis").attr("extend_lock")(lock_name, owner), expiry, sent);
        renewed = py::py_truthy(reply);
        if (renewed && ran_out(expiry, monotonic_now())) {  // answered after the lease ran out
          renewed = false;
          lease_out = true;
        }
      } catch (nb::python_error& e) {
        if (is_lease_timeout(e)) {
          lease_out = true;
        } else {
          if (!is_ordinary_error(e)) throw;  // cancellation ends the task
          failure.emplace(std::move(e));
        }
      }
    }
    if (failure)
      py::log(g_module, py::LogLevel::error, "Lock '%s' heartbeat failed (Redis error): %s", lock_name,
              py::py_str(failure->value()));
    if (lease_out)
      py::log(g_module, py::LogLevel::error,
              "Lock '%s' heartbeat failed: the lease ran out, no renewal succeeded within %s s", lock_name,
              self.attr("_lease_seconds"));
    if (renewed) {
      // A check that found the lock lost meanwhile has ended the lease; it stays ended.
      if (self.attr("_owner_id").is(owner)) start_lease(self, sent);
      continue;
    }
    // The owner id the renewal was made for: a check that found the loss at the same time has
    // cleared `_owner_id` already.
    py::log(g_module, py::LogLevel::error, "Lock '%s' lost \u2014 extend failed for owner %s", lock_name, owner);
    mark_lost(self);
    co_return nb::none();
  }
}

// A check answers for the moment Redis handles it and does not lengthen the lease (it moves
// no expiry). Once the lease has run out the lock counts as lost without asking Redis, and a
// check still waiting then is given up; an answer after that moment counts as no answer.
Coro index_lock_assert_held(nb::object self, nb::object force) {
  nb::object lock_name = self.attr("_lock_name");
  std::string name = text_of(lock_name);
  if (self.attr("_owner_id").is_none()) {
    bool lost = py::py_truthy(self.attr("_lock_lost"));
    apply_policy(self, concat({"Lock '", name, lost ? "' was lost" : "' is not held"}));
    co_return nb::none();
  }
  nb::object now = time_fn("monotonic");
  std::optional<double> expiry = lease_expiry(self);
  bool lease_out = ran_out(expiry, seconds_of(now));
  if (!py::py_truthy(force) && !lease_out) {
    nb::object since = now - self.attr("_last_verified_monotonic");
    int recent = PyObject_RichCompareBool(since.ptr(), self.attr("_verify_interval_seconds").ptr(), Py_LT);
    if (recent < 0) throw nb::python_error();
    if (recent) co_return nb::none();
  }
  nb::object owner = self.attr("_owner_id");
  bool owned = false;
  std::optional<nb::python_error> failure;
  if (!lease_out) {
    try {
      nb::object reply = co_await within_lease(self.attr("_redis").attr("is_lock_owner")(lock_name, owner),
                                               expiry, seconds_of(now));
      owned = py::py_truthy(reply);
      if (owned && ran_out(expiry, monotonic_now())) {  // answered after the lease ran out
        owned = false;
        lease_out = true;
      }
    } catch (nb::python_error& e) {
      if (is_lease_timeout(e)) {
        lease_out = true;
      } else {
        if (!is_ordinary_error(e)) throw;
        failure.emplace(std::move(e));
      }
    }
  }
  if (failure)
    py::log(g_module, py::LogLevel::error, "Lock '%s' ownership check failed (Redis error): %s", lock_name,
            py::py_str(failure->value()));
  if (lease_out)
    py::log(g_module, py::LogLevel::error,
            "Lock '%s' ownership check failed: the lease ran out, no renewal succeeded within %s s", lock_name,
            self.attr("_lease_seconds"));
  self.attr("_last_verified_monotonic") = now;
  if (owned) co_return nb::none();
  mark_lost(self);
  apply_policy(self, concat({"Lock '", name, "' is no longer owned by this process (owner token ",
                             text_of(owner), ")"}));
  co_return nb::none();
}

}  // namespace qv::pelloran
