// Blocking HTTP/1.1 exchanges over a small pool of reused libcurl handles (keep-alive), for the
// clients whose calls block their caller (ArangoDB, the embedding provider's blocking call).
// No Python: callers release the GIL around perform() and pass a hook that says whether the
// caller wants the exchange stopped (a signal to handle, say).
#pragma once

#include "core/failure_words.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace qv::http {

enum class Method { get, head, post, put, patch, del };

/// How one exchange ended.
enum class Outcome {
  response,     ///< an HTTP response arrived (any status)
  timeout,      ///< the time limit passed first
  connect,      ///< the server could not be reached
  dropped,      ///< the connection broke before a whole response arrived (inside its headers too)
  too_large,    ///< the (decoded) body passed the session's limit; reading stopped there
  interrupted,  ///< the request's hook asked to stop
  closed,       ///< the session was closed before or during the exchange
  failed,       ///< anything else (TLS, a bad URL, out of memory)
};

struct BlockingRequest {
  Method method = Method::get;
  std::string url;  ///< absolute, already percent-encoded
  /// Sent as given (values may be secret: never logged); an empty "Expect:" is always added. A
  /// value holding a control character (core/header_value) ends the exchange as Outcome::failed
  /// before anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* body = nullptr;  ///< the body, or none (POST, PUT and PATCH send an empty one)
  std::string_view username;          ///< HTTP Basic credentials when the session uses them
  std::string_view password;
  long timeout_ms = 0;  ///< the whole exchange, from the first connection attempt; 0: none
  /// Asked every few tens of milliseconds while the exchange waits; true stops it
  /// (Outcome::interrupted). None: the exchange waits for its answer, its time-out or close().
  std::function<bool()> interrupted;
  std::string* body_buffer = nullptr;  ///< when set, its storage is reused for the response body
};

struct BlockingResponse {
  Outcome outcome = Outcome::failed;
  long status = 0;
  std::string body;    ///< the body of a response (empty after a failure)
  std::string detail;  ///< libcurl's text for a failure (no headers, so no secret)
  /// For Outcome::connect, timeout and dropped: what happened, in the terms of
  /// core/failure_words (refused, no connection within the connect limit, no answer or an
  /// answer begun and stalled within the whole limit, closed), its detail not yet scrubbed.
  std::optional<core::Failure> failure;
};

struct SessionOptions {
  long connect_timeout_ms = 10000;  ///< the connect phase; never longer than the request's limit
  size_t max_idle = 4;              ///< idle handles (and their connections) kept for reuse
  size_t max_body = 0;              ///< most body bytes kept, after decoding; 0: no limit (see append_bounded)
  bool accept_encoding = false;     ///< ask for compressed replies (decoded as they arrive)
  bool path_as_is = false;          ///< send "." and ".." path segments as they are
  bool basic_auth = false;          ///< send the request's username and password
};

/// Connections to the servers a client talks to, shared by threads: each exchange takes a handle
/// of its own (an idle one or a new one), so a slow request holds up no other. Each easy handle
/// is driven by a multi handle of its own, so that a wait can be cut short (time-out, close(),
/// the request's hook).
///
/// The pool takes no lock: take a lease and let it go with the GIL held (or otherwise one
/// caller at a time), so that a fork never inherits a lock held by another thread; perform()
/// runs with the GIL released. A process made by fork() never uses the handles it inherited:
/// their connections belong to the parent (the child has closed its copies of them).
class BlockingSession {
 public:
  struct Handle;

  /// One exchange's hold on a handle; gives it back when destroyed (pool rules above).
  class Lease {
   public:
    Lease(BlockingSession& session, Handle* handle) : session_(&session), handle_(handle) {}
    Lease(Lease&& other) noexcept
        : session_(other.session_), handle_(std::exchange(other.handle_, nullptr)), reusable_(other.reusable_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (handle_) session_->give_back(handle_, reusable_);
    }

   private:
    friend class BlockingSession;
    BlockingSession* session_;
    Handle* handle_;
    bool reusable_ = false;  ///< its exchange ended with a whole response
  };

  explicit BlockingSession(SessionOptions options = {});
  ~BlockingSession();
  BlockingSession(const BlockingSession&) = delete;
  BlockingSession& operator=(const BlockingSession&) = delete;

  /// A handle for one exchange (pool rules above). After close() the lease holds none, and
  /// perform() on it ends as Outcome::closed.
  Lease lease();

  /// Runs one exchange on the lease's handle; blocks. Needs no lock and no Python.
  BlockingResponse perform(Lease& lease, const BlockingRequest& request);

  /// Releases the idle connections and stops exchanges in flight (they end as Outcome::closed);
  /// later exchanges end the same way. Does not wait for the exchanges to end. Pool rules above.
  void close();
  bool closed() const { return closing_.load(); }

  const SessionOptions& options() const { return options_; }

 private:
  Handle* make_handle();
  void give_back(Handle* handle, bool reusable);
  void forget_inherited_handles();

  SessionOptions options_;
  std::vector<Handle*> idle_;  ///< connected handles waiting for the next exchange
  std::vector<Handle*> busy_;  ///< handles with an exchange in flight (close() wakes them)
  std::atomic<bool> closing_{false};  ///< read without the pool's rules by exchanges in flight
  uint64_t owner_;                    ///< fork generation of the process whose connections the lists hold
};

}  // namespace qv::http
