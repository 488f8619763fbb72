// Blocking HTTP POSTs over a pool of reused libcurl easy handles (keep-alive). No Python: callers
// release the GIL around perform(). Threads may share one transport.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::provider {

/// How one exchange ended.
enum class Outcome {
  response,  ///< an HTTP response arrived (any status)
  timeout,   ///< the time limit passed first
  connect,   ///< the server could not be reached
  dropped,   ///< the connection broke before a whole response arrived
  broken,    ///< either of the two above (the loop's client does not tell them apart)
  failed,    ///< anything else (TLS, a bad URL, out of memory)
};

struct Exchange {
  Outcome outcome = Outcome::failed;
  long status = 0;
  std::string body;
  std::string detail;  ///< libcurl's text for a failure (no headers, so no key)
};

/// A pool of idle easy handles (each keeps its connection alive) and the exchange on one.
/// take() and give_back() take no lock: call them with the GIL held (or otherwise one caller
/// at a time), so that a fork never inherits a lock held by another thread; perform() needs
/// nothing and runs with the GIL released.
class BlockingTransport {
 public:
  BlockingTransport();
  ~BlockingTransport();
  BlockingTransport(const BlockingTransport&) = delete;
  BlockingTransport& operator=(const BlockingTransport&) = delete;

  /// An idle handle, or a new one (nullptr when none can be made). In a forked child the
  /// handles inherited from the parent are abandoned: their connections are the parent's.
  void* take();
  /// Returns a handle after perform(): kept for reuse when its exchange ended with a response.
  void give_back(void* handle, const Exchange& ex);
  /// POSTs `body` to `url` with `headers` (name, value) on `handle`; `timeout` in seconds, 0 for
  /// none. No Python.
  Exchange perform(void* handle, const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                   double timeout);

 private:
  std::vector<void*> idle_;
  long owner_pid_;  ///< the process the idle handles belong to
};

}  // namespace qv::provider
