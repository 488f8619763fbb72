// Python API of the Redis client: from_url, ping, get, set, delete, exists, ttl, eval,
// scan_iter, execute_command, aclose. Each command is one native coroutine.
#include "clients/redis/redis_client.hpp"

#include "clients/redis/redis_errors.hpp"
#include "clients/redis/resp_writer.hpp"
#include "py/async_generator.hpp"
#include "py/coro.hpp"

#include <nanobind/stl/string.h>

#include <deque>
#include <optional>
#include <stdexcept>

namespace qv::redis {

namespace {

using py::Coro;

/// How a raw reply becomes the method's result (redis-py's response callbacks).
enum class Reply {
  raw,      ///< as read: str, int, list, None
  ok_bool,  ///< "OK" -> True, nil -> None (SET)
  pong,     ///< "PONG" -> True (PING)
};

nb::object convert(nb::object reply, Reply kind) {
  switch (kind) {
    case Reply::ok_bool:
      if (reply.is_none()) return reply;
      return nb::bool_(PyUnicode_Check(reply.ptr()) &&
                       PyUnicode_CompareWithASCIIString(reply.ptr(), "OK") == 0);
    case Reply::pong:
      return nb::bool_(PyUnicode_Check(reply.ptr()) &&
                       PyUnicode_CompareWithASCIIString(reply.ptr(), "PONG") == 0);
    case Reply::raw:
      break;
  }
  return reply;
}

RedisClient& client_of(nb::handle self) {
  return nb::cast<RedisClient&>(self);
}

/// Sends one encoded command on the client's connection and awaits its reply.
Coro run_command(nb::object self, std::string command, Reply kind) {
  std::shared_ptr<Connection> conn = client_of(self).for_running_loop();
  if (!conn->ready_here()) co_await Connection::ensure_ready(conn);
  nb::object reply = co_await conn->send(command);
  co_return convert(std::move(reply), kind);
}

std::string encode_args(std::initializer_list<nb::handle> head, nb::handle tail = nb::handle()) {
  std::string out;
  CommandWriter w(out);
  size_t n = head.size() + (tail.is_valid() ? (size_t)PyTuple_GET_SIZE(tail.ptr()) : 0);
  w.begin(n);
  for (nb::handle a : head) w.arg(a);
  if (tail.is_valid())
    for (nb::handle a : nb::borrow<nb::tuple>(tail)) w.arg(a);
  return out;
}

/// Every run of a script sends its text with EVAL, never EVALSHA: an ACL may allow EVAL and
/// refuse EVALSHA, and a written EVAL always runs on the server even when its caller is
/// cancelled before the reply, so a release or an acquisition is never lost to NOSCRIPT.
Coro run_eval(nb::object self, nb::object script, nb::object numkeys, nb::tuple keys_and_args) {
  // Encoded before the await: GCC cannot keep an initializer_list alive across one.
  std::string eval = encode_args({nb::str("EVAL"), script, numkeys}, keys_and_args);
  nb::object reply = co_await run_command(std::move(self), std::move(eval), Reply::raw);
  co_return reply;
}

/// State of one scan_iter walk.
struct ScanWalk {
  nb::object client;
  nb::object match;  // None or the pattern
  std::string cursor = "0";
  bool started = false;
  std::deque<nb::object> keys;
};

Coro scan_next(std::shared_ptr<ScanWalk> walk) {
  while (walk->keys.empty()) {
    if (walk->started && walk->cursor == "0") py::raise(PyExc_StopAsyncIteration, "");
    walk->started = true;
    std::string cmd;
    CommandWriter w(cmd);
    w.begin(walk->match.is_none() ? 2 : 4);
    w.arg(std::string_view("SCAN"));
    w.arg(std::string_view(walk->cursor));
    if (!walk->match.is_none()) {
      w.arg(std::string_view("MATCH"));
      w.arg(walk->match);
    }
    std::shared_ptr<Connection> conn = client_of(walk->client).for_running_loop();
    if (!conn->ready_here()) co_await Connection::ensure_ready(conn);
    nb::object reply = co_await conn->send(cmd);
    if (!PyList_Check(reply.ptr()) || PyList_GET_SIZE(reply.ptr()) != 2)
      raise_error(response_error(), "Unexpected SCAN reply");
    walk->cursor = nb::cast<std::string>(nb::handle(PyList_GET_ITEM(reply.ptr(), 0)));
    for (nb::handle key : nb::borrow<nb::list>(PyList_GET_ITEM(reply.ptr(), 1)))
      walk->keys.push_back(nb::borrow(key));
  }
  nb::object key = std::move(walk->keys.front());
  walk->keys.pop_front();
  co_return key;
}

Coro run_close(nb::object self) {
  client_of(self).close_for_good("Connection closed by the client.");
  co_return nb::none();
}

PyObject* g_client_type = nullptr;  // one class per process, shared by every module; never freed

}  // namespace

RedisClient::~RedisClient() {
  if (!Py_IsInitialized()) return;
  try {
    close_all("Redis client was discarded");
  } catch (const std::exception&) {
    PyErr_Clear();
  }
}

std::shared_ptr<Connection> RedisClient::for_running_loop() {
  if (closed) raise_error(connection_error(), kClientClosed);
  auto engine = py::LoopEngine::current();
  if (conn->bound_to(engine)) return conn;
  for (auto& c : more_conns)
    if (c->bound_to(engine)) return c;
  // Claiming asks other loops about themselves (Python runs, other threads too, and may add
  // connections): walk a copy.
  std::vector<std::shared_ptr<Connection>> candidates{conn};
  candidates.insert(candidates.end(), more_conns.begin(), more_conns.end());
  for (auto& c : candidates)
    if (c->try_claim(engine)) return c;  // one closed meanwhile refuses to connect
  if (closed) raise_error(connection_error(), kClientClosed);  // closed while other loops were asked
  auto fresh = std::make_shared<Connection>(conn->url(), conn->secrets());
  more_conns.push_back(fresh);
  fresh->try_claim(engine);  // never bound: nobody else can hold it
  return fresh;
}

void RedisClient::close_for_good(const char* reason) {
  // Marked first: a caller woken by the close below must find every connection refusing to connect.
  closed = true;
  if (conn) conn->stop_connecting();
  for (auto& c : more_conns) c->stop_connecting();
  close_all(reason);
}

bool is_closed_client(nb::handle client) {
  RedisClient* c = nullptr;
  return nb::try_cast<RedisClient*>(client, c) && c && c->closed;
}

void RedisClient::close_all(const char* reason) {
  if (conn) conn->close_from_any_thread(reason);
  auto more = more_conns;  // Python runs below, and other threads may add connections
  for (auto& c : more) c->close_from_any_thread(reason);
}

void bind_redis_client(nb::module_& m, const char* name) {
  if (g_client_type) {
    m.attr(name) = nb::handle(g_client_type);
    return;
  }
  using namespace nb::literals;
  nb::class_<RedisClient> cls(m, name, "An asyncio Redis client running on the host's event loop.");
  cls.def_static(
         "from_url",
         [](const std::string& url, const std::string& encoding, bool decode_responses) {
           if (encoding != "utf-8" && encoding != "utf8")
             throw nb::value_error("this Redis client supports only encoding='utf-8'");
           if (!decode_responses)
             throw nb::value_error("this Redis client supports only decode_responses=True");
           try {
             return RedisClient(parse_redis_url(url));
           } catch (const std::invalid_argument& e) {
             throw nb::value_error(e.what());
           }
         },
         "url"_a, nb::kw_only(), "encoding"_a = "utf-8", "decode_responses"_a = true,
         "A client for `url` (redis://, unix://). No I/O until the first command.")
      .def("ping", [](nb::object self) { return run_command(self, encode_command({"PING"}), Reply::pong); })
      .def(
          "get",
          [](nb::object self, nb::object name) {
            return run_command(self, encode_args({nb::str("GET"), name}), Reply::raw);
          },
          "name"_a.none())
      .def(
          "set",
          [](nb::object self, nb::object name, nb::object value, nb::object ex, bool nx) {
            std::string cmd;
            CommandWriter w(cmd);
            w.begin(3 + (ex.is_none() ? 0 : 2) + (nx ? 1 : 0));
            w.arg(std::string_view("SET"));
            w.arg(name);
            w.arg(value);
            if (!ex.is_none()) {
              w.arg(std::string_view("EX"));
              w.arg(ex);
            }
            if (nx) w.arg(std::string_view("NX"));
            return run_command(self, std::move(cmd), Reply::ok_bool);
          },
          "name"_a.none(), "value"_a.none(), "ex"_a.none() = nb::none(), "nx"_a = false)
      .def("delete",
           [](nb::object self, nb::args names) {
             return run_command(self, encode_args({nb::str("DEL")}, names), Reply::raw);
           }, "names"_a)
      .def("exists",
           [](nb::object self, nb::args names) {
             return run_command(self, encode_args({nb::str("EXISTS")}, names), Reply::raw);
           }, "names"_a)
      .def(
          "ttl",
          [](nb::object self, nb::object name) {
            return run_command(self, encode_args({nb::str("TTL"), name}), Reply::raw);
          },
          "name"_a.none())
      .def(
          "eval",
          [](nb::object self, nb::object script, nb::object numkeys, nb::args keys_and_args) {
            if (!PyUnicode_Check(script.ptr())) throw nb::type_error("script must be str");
            return run_eval(self, script, numkeys, keys_and_args);
          },
          "script"_a, "numkeys"_a, "keys_and_args"_a)
      .def(
          "execute_command",
          [](nb::object self, nb::args args) { return run_command(self, encode_args({}, args), Reply::raw); })
      .def(
          "scan_iter",
          [](nb::object self, nb::object match) {
            auto walk = std::make_shared<ScanWalk>();
            walk->client = self;
            walk->match = match;
            return py::make_async_iterator([walk]() { return scan_next(walk); });
          },
          "match"_a.none() = nb::none())
      .def("aclose", &run_close)
      .def("close", &run_close)
      .def("__repr__", [](RedisClient& c) {
        const RedisUrl& u = c.conn->url();
        return "<quorvane Redis " + u.describe() + " db=" + std::to_string(u.db) + ">";
      });
  cls.attr("RedisError") = nb::handle(redis_error());
  cls.attr("ConnectionError") = nb::handle(connection_error());
  cls.attr("AuthenticationError") = nb::handle(authentication_error());
  cls.attr("ResponseError") = nb::handle(response_error());
  cls.attr("NoScriptError") = nb::handle(no_script_error());
  cls.attr("DataError") = nb::handle(data_error());
  g_client_type = Py_NewRef(cls.ptr());
}

}  // namespace qv::redis
