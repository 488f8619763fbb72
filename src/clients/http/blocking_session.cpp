// Blocking HTTP exchanges over a pool of libcurl handles, each an easy handle driven by a multi
// handle of its own, so that a wait can be cut short (time-out, close(), the caller's hook). No
// Python.
#include "clients/http/blocking_session.hpp"

#include "clients/http/curl_support.hpp"
#include "core/fork_guard.hpp"
#include "core/header_value.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

namespace qv::http {

namespace {

/// How long a wait for the answer lasts between two questions to the request's hook.
constexpr int kHookIntervalMs = 50;

/// How long a wait lasts without a hook; close() wakes it earlier.
constexpr int kQuietIntervalMs = 1000;

/// Where the body of one exchange goes.
struct BodySink {
  std::string* body;
  size_t max;              ///< 0: no limit
  bool too_large = false;  ///< the limit was reached: the transfer was ended there
};

/// Runs inside libcurl: nothing may be thrown through it; 0 ends the transfer with an error.
size_t write_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  try {
    if (!append_bounded(*sink->body, data, n, sink->max)) {
      sink->too_large = true;
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

/// Notes each header line of the answer. Runs inside libcurl: throws nothing.
size_t note_header(char* data, size_t size, size_t count, void* user) noexcept {
  static_cast<HeaderProgress*>(user)->line(std::string_view(data, size * count));
  return size * count;
}

Outcome outcome_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OK: return Outcome::response;
    case CURLE_OPERATION_TIMEDOUT: return Outcome::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Outcome::connect;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return Outcome::dropped;
    default: return Outcome::failed;
  }
}

/// Sets the method and body of `c`, which keeps its options between exchanges: every request
/// sets them from scratch.
void set_method(CURL* c, const BlockingRequest& request) {
  static const std::string empty_body;
  const std::string* body = request.body;
  const char* custom = nullptr;
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  switch (request.method) {
    case Method::get: break;
    case Method::head: curl_easy_setopt(c, CURLOPT_NOBODY, 1L); break;
    case Method::post: if (!body) body = &empty_body; break;
    case Method::put: custom = "PUT"; if (!body) body = &empty_body; break;
    case Method::patch: custom = "PATCH"; if (!body) body = &empty_body; break;
    case Method::del: custom = "DELETE"; break;
  }
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body->size());
  } else if (request.method != Method::head) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (custom) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom);
}

}  // namespace

/// An easy handle and the multi handle that drives it; the multi handle keeps its connection.
struct BlockingSession::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

BlockingSession::BlockingSession(SessionOptions options) : options_(options), owner_(core::fork_generation()) { curl_init(); }

BlockingSession::~BlockingSession() {
  forget_inherited_handles();
  for (Handle* h : idle_) delete h;
  // No exchange is in flight: each holds its caller's reference to the session.
}

void BlockingSession::forget_inherited_handles() {
  if (owner_ == core::fork_generation()) return;
  // A forked child: the connections are the parent's, which may be mid-exchange on them.
  // Cleaning a handle up here could send bytes on the parent's behalf (a TLS close notice), and
  // the child has already closed its copies of their descriptors: the handles are abandoned.
  idle_.clear();
  busy_.clear();
  owner_ = core::fork_generation();
}

BlockingSession::Handle* BlockingSession::make_handle() {
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->easy || !h->multi) return nullptr;
  CURL* c = h->easy;
  track_sockets(c);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &note_header);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // "" asks for every encoding libcurl can decode; null sends no Accept-Encoding.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, options_.accept_encoding ? "" : nullptr);
  if (options_.basic_auth) curl_easy_setopt(c, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
  // Paths go out exactly as encoded: a key "." or ".." is a path segment like any other.
  if (options_.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  return h.release();
}

BlockingSession::Lease BlockingSession::lease() {
  forget_inherited_handles();
  if (closing_.load()) return Lease(*this, nullptr);
  Handle* h = nullptr;
  if (!idle_.empty()) {
    h = idle_.back();
    idle_.pop_back();
  } else {
    h = make_handle();
  }
  if (h) busy_.push_back(h);
  return Lease(*this, h);
}

void BlockingSession::give_back(Handle* handle, bool reusable) {
  forget_inherited_handles();
  auto it = std::find(busy_.begin(), busy_.end(), handle);
  if (it == busy_.end()) return;  // inherited across a fork: the parent's to release
  busy_.erase(it);
  if (reusable && !closing_.load() && idle_.size() < options_.max_idle) {
    idle_.push_back(handle);
    return;
  }
  delete handle;
}

void BlockingSession::close() {
  forget_inherited_handles();
  closing_.store(true);
  std::vector<Handle*> idle;
  idle.swap(idle_);
  // Exchanges in flight see closing_ when their wait ends; wake them now. Their threads give
  // the handles back.
  for (Handle* h : busy_) curl_multi_wakeup(h->multi);
  for (Handle* h : idle) delete h;
}

namespace {

/// How the wait for one exchange ended.
struct Ending {
  Outcome outcome = Outcome::failed;
  CURLcode rc = CURLE_OK;     ///< libcurl's result for the transfer, once it finished
  std::string multi_failure;  ///< the multi handle's error, when it failed
};

/// The text that refuses a header value holding a control character, or none.
std::string unsafe_header(const BlockingRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (!core::is_header_value_safe(value))
      return "the value of HTTP header \"" + name + "\" holds a control character; the request is not sent";
  return {};
}

/// Points `c` at this exchange: its URL, where its body and libcurl's error text go, its
/// credentials, time limits and method.
ExchangeLimits limits_of(const SessionOptions& options, const BlockingRequest& request) {
  ExchangeLimits limits;
  limits.whole_ms = request.timeout_ms;
  limits.connect_ms = options.connect_timeout_ms;
  if (request.timeout_ms > 0 && (limits.connect_ms <= 0 || request.timeout_ms < limits.connect_ms))
    limits.connect_ms = request.timeout_ms;
  return limits;
}

void set_exchange(CURL* c, const SessionOptions& options, const BlockingRequest& request, BodySink& sink,
                  HeaderProgress& headers, char* error_buffer) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
  if (options.basic_auth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, std::string(request.username).c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, std::string(request.password).c_str());
  }
  ExchangeLimits limits = limits_of(options, request);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits.whole_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms);
  set_method(c, request);
}

/// The handle outlives the exchange: drops every pointer into the caller's frame, and the
/// headers and credentials (which may be secret), before it goes back to the pool.
void clear_exchange(CURL* c, const SessionOptions& options, curl_slist* headers) {
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  if (options.basic_auth) {
    curl_easy_setopt(c, CURLOPT_USERNAME, "");
    curl_easy_setopt(c, CURLOPT_PASSWORD, "");
  }
}

/// Drives the exchange of `c` on `multi` to its end, waking at least every interval to look at
/// `closing` and the request's hook. Leaves `c` in `multi`.
Ending drive(CURLM* multi, CURL* c, const BlockingRequest& request, const BodySink& sink,
             const std::atomic<bool>& closing) {
  Ending end;
  const int interval = request.interrupted ? kHookIntervalMs : kQuietIntervalMs;
  auto next_hook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHookIntervalMs);
  CURLMcode mc = curl_multi_add_handle(multi, c);
  while (mc == CURLM_OK) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) end.rc = msg->data.result;
      end.outcome = sink.too_large ? Outcome::too_large : outcome_of(end.rc);
      break;
    }
    if (closing.load()) {
      end.outcome = Outcome::closed;
      break;
    }
    // The hook may take the GIL: ask it once per interval, not on every turn of a long transfer.
    if (request.interrupted && std::chrono::steady_clock::now() >= next_hook) {
      if (request.interrupted()) {
        end.outcome = Outcome::interrupted;
        break;
      }
      next_hook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHookIntervalMs);
    }
    mc = curl_multi_poll(multi, nullptr, 0, interval, nullptr);
  }
  if (mc != CURLM_OK) end.multi_failure = curl_multi_strerror(mc);
  return end;
}

}  // namespace

BlockingResponse BlockingSession::perform(Lease& lease, const BlockingRequest& request) {
  BlockingResponse response;
  response.detail = unsafe_header(request);  // callers refuse these first, with their own error
  if (!response.detail.empty()) return response;
  Handle* h = lease.handle_;
  if (!h) {
    response.outcome = closing_.load() ? Outcome::closed : Outcome::failed;
    response.detail = "cannot create an HTTP handle";
    return response;
  }
  CURL* c = h->easy;
  if (request.body_buffer) {
    response.body = std::move(*request.body_buffer);
    response.body.clear();
  }
  BodySink sink{&response.body, options_.max_body};
  HeaderProgress seen;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  set_exchange(c, options_, request, sink, seen, error_buffer);
  // An empty Expect: stops libcurl from waiting for "100 Continue" before larger bodies.
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  Ending end = drive(h->multi, c, request, sink, closing_);
  // Removing the handle ends an unfinished exchange; its connection is then not reused.
  curl_multi_remove_handle(h->multi, c);
  clear_exchange(c, options_, headers);
  response.outcome = end.outcome;
  if (end.outcome == Outcome::response && !seen.whole) response.outcome = Outcome::dropped;  // cut in its headers
  // A handle whose exchange did not end with a whole response is not trusted with another.
  lease.reusable_ = response.outcome == Outcome::response;
  if (response.outcome == Outcome::response) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
  if (end.outcome == Outcome::too_large)
    response.detail = "the reply is larger than " + limit_text(options_.max_body);
  else
    response.detail = !end.multi_failure.empty() ? end.multi_failure
                      : error_buffer[0]          ? std::string(error_buffer)
                                                 : std::string(curl_easy_strerror(end.rc));
  if (response.outcome == Outcome::connect || response.outcome == Outcome::timeout ||
      response.outcome == Outcome::dropped) {
    response.failure = transport_failure(c, end.rc, seen, limits_of(options_, request), response.detail);
    if (response.failure) response.detail = response.failure->detail;
  }
  response.body.clear();
  return response;
}

}  // namespace qv::http
