// One blocking HTTP/1.1 connection to an ArangoDB server over a reused libcurl easy handle
// (keep-alive). No Python: callers release the GIL around perform().
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::arango {

enum class HttpMethod { get, head, post, put, patch, del };

struct HttpRequest {
  HttpMethod method = HttpMethod::get;
  std::string target;          ///< path and query, already percent-encoded ("/_db/x/_api/...")
  const std::string* body = nullptr;  ///< JSON body, or none
  std::string if_match;        ///< revision for an If-Match header, empty for none
  std::string_view username;   ///< HTTP Basic credentials of the database handle
  std::string_view password;
  std::string* body_buffer = nullptr;  ///< when set, its storage is reused for the response body
};

struct HttpResponse {
  long status = 0;
  std::string body;  ///< raw body; the reader needs json_padding() spare capacity, see reserve_padding
};

/// The server could not be reached or the exchange broke off. The text names the server by
/// scheme, host and port only (never credentials).
class TransportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The server address without user-info, split for building request URLs.
struct ServerAddress {
  std::string base;     ///< scheme://host[:port][/prefix] with no trailing "/" and no user-info
};

/// Parses a server URL; user-info ("user:password@") is dropped. Throws std::invalid_argument
/// (without the URL's text, which may hold a password) when the URL is not http(s).
ServerAddress parse_server_address(std::string_view url);

/// A libcurl easy handle and the mutex that serialises its use. Threads may share a session: each
/// perform() takes the mutex for the whole exchange.
class HttpSession {
 public:
  explicit HttpSession(ServerAddress address);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// Runs one exchange; blocks. Throws TransportFailure when no HTTP response arrives.
  HttpResponse perform(const HttpRequest& request);

  /// Releases the connection; later exchanges fail with TransportFailure.
  void close();

  const std::string& base_url() const { return address_.base; }

 private:
  void* handle();  // CURL*, created on first use

  ServerAddress address_;
  std::mutex mutex_;
  void* curl_ = nullptr;
  bool closed_ = false;
};

}  // namespace qv::arango
