// libcurl's global state, URLs, time limits and the fork guard of connection sockets. No Python.
#include "clients/http/curl_support.hpp"

#include "core/fork_guard.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <utility>

namespace qv::http {

void curl_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

Url::Url() : url_((curl_init(), curl_url())) {}

Url::~Url() { curl_url_cleanup(url_); }

bool Url::parse(std::string_view text) {
  if (!url_) return false;
  std::string copy(text);
  if (curl_url_set(url_, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) return true;
  curl_url_cleanup(url_);
  url_ = curl_url();
  return false;
}

std::string Url::part(CURLUPart which) const {
  char* text = nullptr;
  if (!url_ || curl_url_get(url_, which, &text, 0) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::string Url::origin() const {
  std::string out = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
  std::string port = part(CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  return out;
}

bool Url::is_http() const {
  std::string scheme = part(CURLUPART_SCHEME);
  return scheme == "http" || scheme == "https";
}

std::string redacted_url(std::string_view url) {
  Url u;
  if (!u.parse(url)) return "<invalid URL>";
  return u.origin() + u.part(CURLUPART_PATH);
}

std::optional<core::Failure> transport_failure(CURL* easy, CURLcode rc, const HeaderProgress& headers,
                                               const ExchangeLimits& limits, const std::string& detail) {
  using core::FailureKind;
  core::Failure f;
  switch (rc) {
    case CURLE_OK:
      if (headers.whole) return std::nullopt;
      f.kind = FailureKind::closed;
      f.detail = "the reply ended inside its headers";
      return f;
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      f.kind = os_error == ECONNREFUSED ? FailureKind::refused : FailureKind::unreachable;
      f.detail = detail;
      return f;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      f.kind = FailureKind::unreachable;
      f.detail = detail;
      return f;
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl notes the time the request was about to go out only once a connection was up
      // (made, or reused at once).
      curl_off_t connect_us = 0, pretransfer_us = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
      if (connect_us <= 0 && pretransfer_us <= 0) {
        // The connect phase has a limit of its own (libcurl's 300 s when none is set), never
        // longer than the whole exchange's.
        long connect_ms = limits.connect_ms > 0 ? limits.connect_ms : 300000;
        f.kind = FailureKind::no_connection;
        f.limit_ms = limits.whole_ms > 0 && limits.whole_ms < connect_ms ? limits.whole_ms : connect_ms;
      } else {
        f.kind = headers.bytes > 0 ? FailureKind::stalled : FailureKind::no_answer;
        f.limit_ms = limits.whole_ms;
      }
      return f;
    }
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      f.kind = FailureKind::closed;
      f.detail = detail;
      return f;
    default:
      return std::nullopt;
  }
}

long curl_milliseconds(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  // libcurl keeps time-outs as a long of milliseconds, and adds them to the current time:
  // anything near LONG_MAX overflows there. Past INT_MAX ms (24.8 days) means "no limit".
  if (ms > (double)INT_MAX) return 0;
  return ms < 1 ? 1 : (long)ms;
}

// ---- reply bodies ------------------------------------------------------------------------

namespace {
size_t g_reply_limit = kReplyLimit;
}  // namespace

size_t reply_limit() { return g_reply_limit; }

size_t set_reply_limit(size_t bytes) { return std::exchange(g_reply_limit, bytes); }

std::string limit_text(size_t bytes) {
  if (bytes != 0 && bytes % ((size_t)1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool append_bounded(std::string& body, const char* data, size_t n, size_t max, size_t spare) {
  size_t size = body.size();
  if (max && (n > max || size > max - n)) return false;
  size_t need = size + n + spare;
  if (body.capacity() < need) {
    // Doubling keeps the appends of a long body linear. Once a doubled buffer would pass half
    // the bound, the next step takes the bound itself: a buffer near the bound is never copied
    // into another, so a body near its limit takes the limit, not twice it.
    size_t grow = std::max(need, body.capacity() * 2);
    if (max && grow > (max + spare) / 2) {
      // A buffer of exactly the bound (reserve() may round a growth up past it).
      std::string bounded;
      bounded.reserve(max + spare);
      bounded.append(body);
      body.swap(bounded);
    } else {
      body.reserve(grow);
    }
  }
  body.append(data, n);
  return true;
}

// ---- the fork guard ----------------------------------------------------------------------

namespace {

curl_socket_t open_socket(void*, curlsocktype purpose, curl_sockaddr* address) noexcept {
  if (purpose != CURLSOCKTYPE_IPCXN) return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  int fd = core::open_connection_socket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int close_socket(void*, curl_socket_t fd) noexcept { return core::close_connection_socket(fd); }

}  // namespace

void track_sockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
}

long tracked_sockets() { return (long)core::connection_sockets(); }

}  // namespace qv::http
