// Blocking HTTP/1.1 exchanges with an ArangoDB server over a small pool of reused libcurl handles
// (keep-alive). No Python: callers release the GIL around perform() and pass a hook that says
// whether the caller wants the exchange stopped (a signal to handle, say).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::arango {

enum class HttpMethod { get, head, post, put, patch, del };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string target;          ///< path and query, already percent-encoded ("/_db/x/_api/...")
  const std::string* body = nullptr;  ///< JSON body, or none
  std::string if_match;        ///< revision for an If-Match header, empty for none
  std::string_view username;   ///< HTTP Basic credentials of the database handle
  std::string_view password;
  /// Asked every few tens of milliseconds while the exchange waits; true stops it with
  /// RequestInterrupted. None: the exchange waits for its answer, its time-out or close().
  std::function<bool()> interrupted;
  std::string* body_buffer = nullptr;  ///< when set, its storage is reused for the response body
};

struct HttpResponse {
  long status = 0;
  std::string body;  ///< raw body; the reader needs json_padding() spare capacity, see reserve_padding
};

/// The server could not be reached, the exchange broke off or took longer than the time-out, or
/// the session was closed. The text names the server by scheme, host and port only (never
/// credentials).
class TransportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The request's `interrupted` hook asked to stop the exchange.
class RequestInterrupted : public std::runtime_error {
 public:
  RequestInterrupted() : std::runtime_error("request interrupted") {}
};

/// The server address without user-info, split for building request URLs.
struct ServerAddress {
  std::string base;     ///< scheme://host[:port][/prefix] with no trailing "/" and no user-info
};

/// Parses a server URL; user-info ("user:password@") is dropped. Throws std::invalid_argument
/// (without the URL's text, which may hold a password) when the URL is not http(s).
ServerAddress parse_server_address(std::string_view url);

/// Connections to one server, shared by threads: each exchange takes a handle of its own from a
/// small pool of idle ones (or a new one), so a slow request holds up no other. A process made by
/// fork() never uses the connections it inherited: they belong to the parent.
class HttpSession {
 public:
  /// `timeout_ms`: the longest an exchange may take, from the first connection attempt to the last
  /// byte of the answer; 0 for no limit.
  explicit HttpSession(ServerAddress address, long timeout_ms = 0);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// Runs one exchange; blocks. Throws TransportFailure when no HTTP response arrives in time or
  /// the session is closed meanwhile, RequestInterrupted when the request's hook asks to stop.
  HttpResponse perform(const HttpRequest& request);

  /// Releases the connections and stops exchanges in flight (they fail with TransportFailure);
  /// later exchanges fail the same way. Does not wait for the exchanges to end.
  void close();

  const std::string& base_url() const { return address_.base; }
  long timeout_ms() const { return timeout_ms_; }

 private:
  struct Handle;

  Handle* acquire();
  void release(Handle* handle, bool reusable);
  void forget_inherited_handles();  // needs mutex_

  ServerAddress address_;
  long timeout_ms_;
  std::mutex mutex_;            // guards the lists, closed_ and owner_
  std::vector<Handle*> idle_;   // connected handles waiting for the next exchange
  std::vector<Handle*> busy_;   // handles with an exchange in flight
  bool closed_ = false;
  std::atomic<bool> closing_{false};  // closed_, read without the mutex by exchanges in flight
  pid_t owner_;                       // the process whose connections the lists hold
};

}  // namespace qv::arango
