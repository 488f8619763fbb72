// RedisCache: JSON cache, search-result cache, pattern deletion, runtime-state clearing,
// and the process-wide instance behind get_redis.
#include "pelloran.hpp"

#include "py/errors.hpp"
#include "py/json_reader.hpp"
#include "py/json_writer.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::pelloran {

nb::handle g_module;

namespace {

const char* const RUNTIME_PATTERNS[] = {
    "search:*",     "quorvane:search:*",     "lock:*",       "quorvane:lock:*",
    "index_lock:*", "quorvane:index_lock:*", "lock_token:*", "quorvane:lock_token:*",
};

/// Backslash-escapes the characters that MATCH patterns give a meaning: * ? [ ] \ .
std::string escape_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

/// True while the module's `json` binding is the standard library's, whose loads and dumps the
/// native reader and writer reproduce; a replaced binding is called instead.
bool standard_json(nb::handle json) {
  static PyObject* const stdlib_json = py::py_import("json").release().ptr();  // kept for the process
  return json.ptr() == stdlib_json;
}

/// json.dumps(value): the native writer's identical default form, or json.dumps itself for a
/// value the writer refuses (so the error is json's own).
nb::object json_dumps(nb::handle value) {
  nb::object json = g_module.attr("json");
  if (standard_json(json)) {
    try {
      return py::json_dumps_str(value);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
  }
  return json.attr("dumps")(value);
}

/// DEL of `keys` (a non-empty list) in one command, reply through _resolve_redis_result.
Coro delete_keys(nb::object client, nb::list keys) {
  nb::object reply = co_await resolve(client.attr("delete")(*keys));
  co_return nb::int_(reply);
}

}  // namespace

std::string text_of(nb::handle obj) {
  return std::string(py::py_utf8(py::py_str(obj)));
}

nb::str str_of(std::string_view text) {
  return nb::str(text.data(), text.size());
}

nb::object resolve(nb::object value) {
  // Taken out of the parameter, which the caller destroys only at the end of its full expression:
  // a `co_await resolve(command)` would otherwise keep the command's coroutine in a temporary
  // across the await, unseen by the collector, and a loop dropped meanwhile alive.
  nb::object command = std::move(value);
  return g_module.attr("_resolve_redis_result")(command);
}

nb::object client_of(nb::handle self) {
  return self.attr("client");
}

Coro scan_keys(nb::object client, nb::object pattern) {
  nb::object it = client.attr("scan_iter")(nb::arg("match") = pattern);
  nb::object aiter = nb::steal(PyObject_GetAIter(it.ptr()));
  if (!aiter.is_valid()) throw nb::python_error();
  nb::list keys;
  for (;;) {
    bool finished = false;
    try {
      nb::object key = co_await aiter.attr("__anext__")();
      keys.append(key);
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_StopAsyncIteration)) throw;
      finished = true;
    }
    if (finished) break;
  }
  co_return keys;
}

void cache_init(nb::handle self) {
  self.attr("_client") = nb::none();
  self.attr("_ttl") = py::setting(g_module, "cache_ttl");
}

Coro resolve_redis_result(nb::object value) {
  if (py::is_awaitable(value)) {
    nb::object result = co_await value;
    co_return result;
  }
  co_return value;
}

Coro cache_connect(nb::object self) {
  nb::object url = py::setting(g_module, "redis_url");
  nb::object client = g_module.attr("Redis").attr("from_url")(url, nb::arg("encoding") = "utf-8",
                                                              nb::arg("decode_responses") = true);
  self.attr("_client") = client;
  co_await resolve(client.attr("ping")());
  co_return nb::none();
}

Coro cache_close(nb::object self) {
  nb::object client = self.attr("_client");
  if (!client.is_none()) co_await client.attr("aclose")();
  co_return nb::none();
}

nb::object cache_client(nb::handle self) {
  nb::object client = self.attr("_client");
  if (client.is_none()) py::raise(PyExc_RuntimeError, "Redis not connected. Call connect() first.");
  return client;
}

Coro cache_get(nb::object self, nb::object key) {
  nb::object client = client_of(self);
  nb::object raw = co_await client.attr("get")(key);
  if (!py::py_truthy(raw)) co_return nb::none();
  co_return py::json_loads(raw, g_module.attr("json"));
}

Coro cache_set(nb::object self, nb::object key, nb::object value, nb::object ttl) {
  nb::object client = client_of(self);
  nb::object text = json_dumps(value);
  nb::object expiry = py::py_truthy(ttl) ? ttl : nb::object(self.attr("_ttl"));
  co_await client.attr("set")(key, text, nb::arg("ex") = expiry);
  co_return nb::none();
}

Coro cache_delete(nb::object self, nb::object key) {
  nb::object client = client_of(self);
  co_await client.attr("delete")(key);
  co_return nb::none();
}

Coro cache_delete_pattern(nb::object self, nb::object pattern) {
  nb::object client = client_of(self);
  nb::list keys = nb::borrow<nb::list>(co_await scan_keys(client, pattern));
  if (keys.size() == 0) co_return nb::int_(0);
  co_return co_await delete_keys(client, keys);
}

Coro cache_count_pattern(nb::object self, nb::object pattern) {
  nb::object client = client_of(self);
  nb::list keys = nb::borrow<nb::list>(co_await scan_keys(client, pattern));
  co_return nb::int_(keys.size());
}

// The path is escaped so that MATCH characters in it match only themselves, and the lock
// and fencing-counter families never fall under the first pattern (a path of "index"
// would otherwise select "lock:index:<repo>" and "lock_token:index:<repo>").
Coro cache_invalidate_file(nb::object self, nb::object file_path) {
  nb::object client = client_of(self);
  std::string path = escape_match(text_of(file_path));
  nb::str around = str_of("*:" + path + ":*");
  nb::list found = nb::borrow<nb::list>(co_await scan_keys(client, around));
  nb::list keys;
  for (nb::handle key : found) {
    std::string_view k = py::py_utf8(key);
    if (k.starts_with("lock:") || k.starts_with("lock_token:")) continue;
    keys.append(key);
  }
  if (keys.size() > 0) co_await delete_keys(client, keys);
  co_await self.attr("delete_pattern")(str_of("file:" + path));
  co_return nb::none();
}

nb::str make_search_key(nb::handle, nb::handle query, nb::handle search_type, nb::kwargs kwargs) {
  std::vector<std::pair<std::string, nb::handle>> items;
  for (auto [name, value] : kwargs) items.emplace_back(std::string(py::py_utf8(name)), value);
  // Names compare by code point; UTF-8 byte order is the same order.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string key = "search:" + text_of(search_type) + ":" + text_of(query) + ":";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) key += ":";
    key += items[i].first + "=" + text_of(items[i].second);
  }
  return nb::str(key.data(), key.size());
}

Coro cache_get_search_results(nb::object self, nb::object query, nb::object search_type, nb::kwargs kwargs) {
  nb::object key = self.attr("_make_search_key")(query, search_type, **kwargs);
  nb::object result = co_await self.attr("get")(key);
  co_return result;
}

Coro cache_cache_search_results(nb::object self, nb::object query, nb::object search_type, nb::object results,
                                nb::kwargs kwargs) {
  nb::object key = self.attr("_make_search_key")(query, search_type, **kwargs);
  co_await self.attr("set")(key, results);
  co_return nb::none();
}

Coro cache_invalidate_search_cache(nb::object self, nb::object repo) {
  if (repo.is_none()) {
    nb::object removed = co_await self.attr("delete_pattern")("search:*");
    co_return removed;
  }
  nb::object client = client_of(self);
  std::string marker = "repo=" + text_of(repo);
  nb::list found = nb::borrow<nb::list>(co_await scan_keys(client, nb::str("search:*")));
  nb::list keys;
  for (nb::handle key : found) {
    std::string_view k = py::py_utf8(key);
    size_t at = k.find(marker);  // only the first occurrence counts
    if (at == std::string_view::npos) continue;
    size_t end = at + marker.size();
    if (end == k.size() || k[end] == ':') keys.append(key);
  }
  if (keys.size() == 0) co_return nb::int_(0);
  co_return co_await delete_keys(client, keys);
}

Coro cache_clear_all_runtime_state(nb::object self) {
  nb::dict result;
  nb::object total = nb::int_(0);
  for (const char* pattern : RUNTIME_PATTERNS) {
    nb::object count = co_await self.attr("delete_pattern")(pattern);
    result[pattern] = count;
    total = total + count;
  }
  result["total_deleted"] = total;
  co_return result;
}

Coro get_redis() {
  nb::object existing = g_module.attr("_redis_cache");
  if (!existing.is_none()) co_return existing;
  nb::object cache = g_module.attr("RedisCache")();
  std::optional<nb::python_error> failure;
  try {
    co_await cache.attr("connect")();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;  // cancellation passes without the log line
    failure.emplace(std::move(e));
  }
  if (failure) {
    py::log(g_module, py::LogLevel::warning, "Failed to connect to Redis, will retry on next call");
    // Release the failed instance's connection before raising again; a failure of that
    // close must not hide the connect error.
    try {
      co_await cache.attr("close")();
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
    }
    throw std::move(*failure);
  }
  g_module.attr("_redis_cache") = cache;
  co_return cache;
}

}  // namespace qv::pelloran
