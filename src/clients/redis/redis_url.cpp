// URL parsing for the Redis client: scheme, credentials, address and database.
#include "clients/redis/redis_url.hpp"

#include "core/percent_encoding.hpp"

#include <charconv>
#include <stdexcept>

namespace qv::redis {

using core::percent_decode;

namespace {

// Turns a URL into a RedisUrl by cutting string views from it: scheme, query, fragment, then user
// info, address and path. Credentials are percent-decoded only after the cuts, so an encoded '@'
// or ':' in a password cannot shift a boundary. The query is applied last, so its db, username and
// password replace those given earlier in the URL. Parsing errors raised here carry fixed texts
// without the input.
long long parse_db(std::string_view s) {
  long long db = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), db);
  // from_chars stops at the first character it cannot use, so the end check rejects "3x"; an
  // overflow shows in res.ec, and "-1" parses but fails the range test.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size() || db < 0)
    throw std::invalid_argument("Invalid database number in Redis URL");
  return db;
}

void parse_userinfo(std::string_view info, RedisUrl& url) {
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) {
    // redis-py reads a lone user-info part as the password.
    if (!info.empty()) url.password = percent_decode(info);
    return;
  }
  // The first colon splits, so "user:a:b" gives the password "a:b". ":pw" leaves username unset,
  // while "user:" sets an empty password rather than none.
  std::string_view user = info.substr(0, colon);
  if (!user.empty()) url.username = percent_decode(user);
  url.password = percent_decode(info.substr(colon + 1));
}

void parse_query(std::string_view query, RedisUrl& url) {
  // Unknown keys are skipped and a repeated key keeps its last value. A bare "db" has an empty
  // value, which parse_db() rejects.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    if (key == "db")
      url.db = parse_db(value);
    else if (key == "password")
      url.password = percent_decode(value);
    else if (key == "username")
      url.username = percent_decode(value);
    // Needed before remove_prefix(): npos + 1 wraps to 0, so the last item would be read forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

void parse_host_port(std::string_view hp, RedisUrl& url) {
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("Invalid host in Redis URL");
    // For "[::1]:6380" close is 4, so the host is "::1" and ":6380" remains for the port.
    url.host = std::string(hp.substr(1, close - 1));
    hp.remove_prefix(close + 1);
    if (hp.starts_with(':'))
      hp.remove_prefix(1);
    else if (!hp.empty())
      throw std::invalid_argument("Invalid host in Redis URL");
    // Nothing after the bracket, or only a colon, keeps the default port.
    if (hp.empty()) return;
  } else {
    // Without a colon, substr() takes the whole text as host and the default port stays.
    size_t colon = hp.rfind(':');
    url.host = percent_decode(hp.substr(0, colon));
    if (colon == std::string_view::npos) return;
    hp.remove_prefix(colon + 1);
  }
  int port = 0;
  auto res = std::from_chars(hp.data(), hp.data() + hp.size(), port);
  if (hp.empty() || res.ec != std::errc() || res.ptr != hp.data() + hp.size() || port <= 0 || port > 65535)
    throw std::invalid_argument("Invalid port in Redis URL");
  url.port = port;
}

}  // namespace

std::string RedisUrl::describe() const {
  if (unix_socket) return "unix:" + path;
  // A colon in the host means IPv6; brackets keep its colons apart from the port's.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string RedisUrl::shown() const {
  if (unix_socket) return "unix://" + path + (db ? "?db=" + std::to_string(db) : std::string());
  return "redis://" + describe() + (db ? "/" + std::to_string(db) : std::string());
}

RedisUrl parse_redis_url(std::string_view text) {
  RedisUrl url;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos)
    throw std::invalid_argument("Redis URL must use the redis:// or unix:// scheme");
  std::string_view scheme = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);
  if (scheme == "rediss")
    throw std::invalid_argument(
        "rediss:// (TLS) URLs are not supported by this Redis client; use redis:// or unix://");
  if (scheme != "redis" && scheme != "unix")
    throw std::invalid_argument("Redis URL must use the redis:// or unix:// scheme");
  url.unix_socket = scheme == "unix";

  std::string_view query;
  // Cut first, so a '/' or '@' inside a query value is not taken for the path or the user info.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  // User info ends at the last '@' before the path.
  size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  // With the last '@', "u:p@ss@host" still gives the password "p@ss" and the host "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parse_userinfo(authority.substr(0, at), url);
    authority = authority.substr(at + 1);
  }
  if (url.unix_socket) {
    if (!authority.empty())
      throw std::invalid_argument("unix:// Redis URL must hold an absolute socket path");
    url.path = percent_decode(path);
    if (url.path.empty()) throw std::invalid_argument("unix:// Redis URL must hold an absolute socket path");
  } else {
    parse_host_port(authority, url);
    if (url.host.empty()) url.host = "localhost";
    // A bare "/" leaves db at 0; "/2" drops its slash and selects 2.
    if (path.size() > 1) url.db = parse_db(path.substr(1));
  }
  parse_query(query, url);
  return url;
}

}  // namespace qv::redis
