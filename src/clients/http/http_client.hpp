// Asynchronous HTTP/1.1 client on the host's asyncio loop: libcurl's multi-socket interface
// driven by the loop engine's readers, writers and call_later timers. No threads of its own.
//
// How to use it from a coroutine body
// -----------------------------------
//   auto client = qv::http::Client::create();                 // once; cheap to share
//   qv::http::Request req;
//   req.method = "POST"; req.url = "http://127.0.0.1:6333/collections/x/points";
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = json_text;
//   qv::http::Pending call = client->start(std::move(req));   // the request leaves now
//   co_await call.future();                                    // raises the errors below
//   const qv::http::Response& r = call.response();             // status, headers, body
//
// - Any status is a response (4xx/5xx are not errors here); only transport failures raise:
//   HttpConnectError (refused, unreachable, closed before a whole answer, inside its headers
//   too), HttpTimeoutError (no connection, no answer, or an answer begun and stalled, within its
//   limit), HttpProtocolError
//   (malformed reply, or a body longer than the client's reply limit: 256 MiB by default), all
//   kinds of HttpError. Messages name the method, scheme, host, port
//   and path only: never user-info, query strings or headers.
// - A Pending destroyed before its response arrived (the awaiting task was cancelled, the
//   coroutine was closed) removes its request at once; a half-read connection is closed,
//   the other requests in flight go on.
// - Connections are kept alive per client and per event loop. A loop that closes or a fork
//   drops that loop's connections; the client works again on the next loop. Loops on several
//   threads may share a client: each loop's connections are touched from its thread only.
#pragma once

#include "clients/http/curl_support.hpp"
#include "py/coro.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

namespace nb = nanobind;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  ///< GET, POST, PUT, PATCH, DELETE, HEAD
  std::string url;             ///< absolute http(s) URL, already percent-encoded
  Headers headers;             ///< sent as given; values may be secret (never logged)
  std::string body;            ///< sent when non-empty, or always for POST/PUT/PATCH
  double timeout = -1;         ///< whole exchange in seconds; < 0: the client's default, 0 or inf: none
};

struct Response {
  long status = 0;
  Headers headers;   ///< of the final response, names as the server sent them
  std::string body;  ///< capacity always leaves qv::py::json_padding() spare bytes

  /// The first header of that name (ASCII case-insensitive), or an empty view.
  std::string_view header(std::string_view name) const;
};

struct ClientOptions {
  double connect_timeout = 10;  ///< seconds; 0 or too long to count (inf): libcurl's default
  double timeout = 0;           ///< default whole-exchange limit in seconds; 0 or inf: none
  std::string user_agent;       ///< empty: no User-Agent header
  /// How transport errors name the server ("Qdrant"; "the server" when empty) and where it is
  /// (no credentials; the request's URL without user-info and query when empty).
  std::string server_name;
  std::string server_url;
  /// Most bytes kept of a reply's body; a longer reply fails its request with
  /// HttpProtocolError. 0: no limit.
  size_t max_body = reply_limit();
};

class Transfer;
class Client;

/// One request in flight. Move-only; removing it early cancels the request.
class Pending {
 public:
  Pending() = default;
  explicit Pending(std::shared_ptr<Transfer> t) : transfer_(std::move(t)) {}
  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&& other) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  /// The asyncio Future completed with None when the response is complete, or with the
  /// transport error.
  nb::object future() const;
  /// The response, once the future is done without error.
  Response& response();
  /// True when the response is complete.
  bool done() const;
  /// Removes the request now unless it finished (what the destructor does).
  void cancel();
  /// After a transport error: what happened (core/failure_words), or null when the error was
  /// not the transport's (a malformed or too large reply, the client or its loop closed).
  const core::Failure* failure() const;

 private:
  std::shared_ptr<Transfer> transfer_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(ClientOptions options = {});
  ~Client();

  /// Sends `request` on the running loop. Raises RuntimeError outside a loop or after close(),
  /// ValueError for a URL that is not http(s) or a header value holding a control character
  /// (nothing is sent then).
  Pending start(Request request);

  /// Coroutine form: awaits the whole exchange and stores the response in `*out`.
  static py::Coro fetch(std::shared_ptr<Client> self, Request request, std::shared_ptr<Response> out);

  /// Releases every connection on every loop; requests still in flight fail with
  /// HttpConnectError. A loop other than the caller's running one is told through
  /// call_soon_threadsafe and lets go when it next runs. Later start() calls raise
  /// RuntimeError. Idempotent; any thread.
  void close();
  bool closed() const { return closed_; }

  const ClientOptions& options() const { return options_; }

  /// Number of connections libcurl opened for this client on the running loop (tests).
  long connections_opened() const;

  explicit Client(ClientOptions options);

 private:
  friend class Transfer;
  ClientOptions options_;
  bool closed_ = false;
  struct State;
  std::unique_ptr<State> state_;
};

/// The error classes (created once per process): HttpError and its kinds.
nb::handle http_error();
nb::handle http_connect_error();
nb::handle http_timeout_error();
nb::handle http_protocol_error();

/// Sets HttpError, HttpConnectError, HttpTimeoutError and HttpProtocolError on `m`.
void bind_http_errors(nb::module_& m);

}  // namespace qv::http
