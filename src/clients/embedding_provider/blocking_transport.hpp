// Blocking HTTP POSTs over a pool of reused libcurl easy handles (keep-alive). No Python: callers
// release the GIL around post(). Threads may share one transport.
#pragma once

#include <mutex>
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

class BlockingTransport {
 public:
  BlockingTransport();
  ~BlockingTransport();
  BlockingTransport(const BlockingTransport&) = delete;
  BlockingTransport& operator=(const BlockingTransport&) = delete;

  /// POSTs `body` to `url` with `headers` (name, value); `timeout` in seconds, 0 for none.
  Exchange post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                const std::string& body, double timeout);

 private:
  void* take();            // an idle CURL*, or a new one
  void give_back(void* h);  // returns a handle to the pool

  std::mutex mutex_;
  std::vector<void*> idle_;
};

}  // namespace qv::provider
