// The ArangoDB client's server address and session options. No Python.
#include "clients/arango/http_session.hpp"

#include "clients/http/curl_support.hpp"

#include <stdexcept>

namespace qv::arango {

namespace {

http::SessionOptions arango_options() {
  http::SessionOptions o;
  o.connect_timeout_ms = kConnectTimeoutMs;
  o.max_idle = 4;
  o.path_as_is = true;  // a key "." or ".." is a path segment like any other
  o.basic_auth = true;
  return o;
}

}  // namespace

ServerAddress parse_server_address(std::string_view url) {
  http::Url u;
  if (!u.parse(url)) throw std::invalid_argument("invalid ArangoDB server URL");
  if (!u.is_http()) throw std::invalid_argument("ArangoDB server URL must use http or https");
  std::string path = u.part(CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return ServerAddress{u.origin() + path};
}

HttpSession::HttpSession(ServerAddress address, long timeout_ms)
    : address_(std::move(address)), timeout_ms_(timeout_ms < 0 ? 0 : timeout_ms), connections_(arango_options()) {}

}  // namespace qv::arango
