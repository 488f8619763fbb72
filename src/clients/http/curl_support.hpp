// What every libcurl user of the project shares: one global initialisation, the URL parser,
// time limits in libcurl's milliseconds, and the sockets a forked child must let go of.
// No Python.
#pragma once

#include "core/failure_words.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

/// curl_global_init, once per process; every libcurl user calls it before its first handle.
void curl_init();

/// A parsed URL (libcurl's CURLU). Parts that are absent read as empty strings.
class Url {
 public:
  Url();
  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  /// Parses `text`; false when it is not a URL (the handle then holds nothing).
  bool parse(std::string_view text);
  std::string part(CURLUPart which) const;
  /// "scheme://host[:port]": no user-info.
  std::string origin() const;
  /// True for http and https.
  bool is_http() const;

 private:
  CURLU* url_;
};

/// "scheme://host[:port]/path" of `url`: no user-info, no query, no fragment (for messages);
/// "<invalid URL>" when it does not parse.
std::string redacted_url(std::string_view url);

/// A time limit in seconds as libcurl's milliseconds: 0 (no limit) for `seconds` <= 0, NaN,
/// infinity, or a limit too long to count in a long (about 24 days and more: nobody waits
/// that long); otherwise rounded up, at least 1.
long curl_milliseconds(double seconds);

/// Most bytes a client keeps of one reply's body, counted after decoding: a reply for 2,048
/// texts of 3,072 floats takes about 150 MB.
constexpr size_t kReplyLimit = (size_t)256 << 20;

/// The reply limit that clients made from now on take (kReplyLimit unless changed).
size_t reply_limit();
/// Changes reply_limit() for clients made from now on (tests use a few MiB instead of sending
/// 256 MiB); returns the previous limit. Needs the GIL or one thread.
size_t set_reply_limit(size_t bytes);

/// "256 MiB", or "1000 bytes" for a limit that is not a whole number of MiB (for messages).
std::string limit_text(size_t bytes);

/// Appends `n` bytes to `body` unless that makes it longer than `max` (0: no limit), keeping at
/// least `spare` bytes of capacity free after the end. The buffer doubles as it grows until half
/// the bound, then takes `max` + `spare` at once: a bounded body never holds more than its bound,
/// and a growth never copies more than half of it, whatever the reply.
/// False, with nothing appended, when the bytes pass the bound. Throws std::bad_alloc.
bool append_bounded(std::string& body, const char* data, size_t n, size_t max, size_t spare = 0);

/// What the header lines of one exchange have shown so far: whether any answer came, and
/// whether the last response's header block ended (its empty line). A reply whose connection
/// closes inside its headers ends without error in libcurl when no Content-Length was read yet.
struct HeaderProgress {
  size_t bytes = 0;     ///< header bytes received (status lines included)
  bool whole = false;   ///< the latest response's headers ended with their empty line

  /// Notes one header line as libcurl hands it over (with its line break).
  void line(std::string_view raw) {
    bytes += raw.size();
    if (raw.substr(0, 5) == "HTTP/") whole = false;
    else if (raw == "\r\n" || raw == "\n") whole = true;
  }
};

/// The limits an exchange ran under, in milliseconds (0: none).
struct ExchangeLimits {
  long whole_ms = 0;    ///< the whole exchange
  long connect_ms = 0;  ///< the connect phase (libcurl's own default when 0)
};

/// What the end of an exchange on `easy` (result `rc`, header lines `headers`) says of a
/// transport failure: refused, unreachable, no connection in time, no answer in time, an answer
/// that began and stalled, a connection closed before a whole answer (also inside the headers,
/// which libcurl reports as CURLE_OK). None for a whole answer and for failures that are not the
/// transport's (a malformed reply, TLS, an option). `detail` is libcurl's text for the failure,
/// which the caller scrubs.
std::optional<core::Failure> transport_failure(CURL* easy, CURLcode rc, const HeaderProgress& headers,
                                               const ExchangeLimits& limits, const std::string& detail);

/// Makes the sockets of `easy` known to the fork guard: a forked child closes the descriptors
/// of every connection its parent had open (their connections stay the parent's), without
/// sending anything on them. The handles that own them must then never be used or cleaned
/// up in the child (their owners abandon them). Sets CURLOPT_OPENSOCKETFUNCTION and
/// CURLOPT_CLOSESOCKETFUNCTION; call again after curl_easy_reset.
void track_sockets(CURL* easy);

/// Number of tracked connection sockets open in this process, libcurl's and the others the
/// fork guard knows (tests).
long tracked_sockets();

}  // namespace qv::http
