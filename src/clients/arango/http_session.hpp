// The connections of one ArangoDB client: its server's address, its overall time-out, and the
// blocking session of src/clients/http that carries the exchanges. No Python.
#pragma once

#include "clients/http/blocking_session.hpp"

#include <string>
#include <string_view>

namespace qv::arango {

using HttpMethod = http::Method;

/// The longest the connect phase of an exchange may take (never longer than the exchange's own limit).
inline constexpr long kConnectTimeoutMs = 10000;

/// The server address without user-info, for building request URLs.
struct ServerAddress {
  std::string base;  ///< scheme://host[:port][/prefix] with no trailing "/" and no user-info
};

/// Parses a server URL; user-info ("user:password@") is dropped. Throws std::invalid_argument
/// (without the URL's text, which may hold a password) when the URL is not http(s).
ServerAddress parse_server_address(std::string_view url);

/// One server's connections, shared by the threads and databases of a client: each exchange
/// takes a handle of its own, so a slow request holds up no other (see http::BlockingSession,
/// whose pool rules apply). Paths go out exactly as encoded, with HTTP Basic credentials.
class HttpSession {
 public:
  /// `timeout_ms`: the longest an exchange may take, from the first connection attempt to the last
  /// byte of the answer; 0 for no limit. The connect phase takes at most kConnectTimeoutMs of it.
  HttpSession(ServerAddress address, long timeout_ms);

  http::BlockingSession& connections() { return connections_; }
  /// Stops exchanges in flight and refuses later ones (pool rules: with the GIL held).
  void close() { connections_.close(); }

  const std::string& base_url() const { return address_.base; }
  long timeout_ms() const { return timeout_ms_; }

 private:
  ServerAddress address_;
  long timeout_ms_;
  http::BlockingSession connections_;
};

}  // namespace qv::arango
