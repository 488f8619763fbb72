// Parsing of redis:// and unix:// URLs. No I/O, no Python.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::redis {

struct RedisUrl {
  bool unix_socket = false;
  std::string host;  ///< TCP host (brackets of an IPv6 literal removed)
  int port = 6379;
  std::string path;  ///< unix socket path
  std::optional<std::string> username;
  std::optional<std::string> password;
  long long db = 0;

  /// Host and port or socket path, for messages and reprs. Never the credentials.
  std::string describe() const;
  /// The URL without its credentials, for errors: redis://host:port[/db] or unix://path[?db=N].
  std::string shown() const;
};

/// Parses redis://[[user]:password@]host[:port][/db][?db=N] and
/// unix://[[user]:password@]/path[?db=N&password=...]. Throws std::invalid_argument with a
/// message that never repeats the URL (it may hold a password).
RedisUrl parse_redis_url(std::string_view url);

}  // namespace qv::redis
