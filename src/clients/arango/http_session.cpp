// Blocking HTTP exchanges over a pool of libcurl handles, each an easy handle driven by a multi
// handle of its own, so that a wait can be cut short (time-out, close(), the caller's hook). No
// Python.
#include "clients/arango/http_session.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qv::arango {

namespace {

void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  out->append(data, size * count);
  return size * count;
}

/// RAII owner of a CURLU handle.
struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

}  // namespace

ServerAddress parse_server_address(std::string_view url) {
  global_init_once();
  UrlHandle u;
  std::string text(url);
  if (!u.url || curl_url_set(u.url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    throw std::invalid_argument("invalid ArangoDB server URL");
  std::string scheme = u.part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    throw std::invalid_argument("ArangoDB server URL must use http or https");
  ServerAddress address;
  address.base = scheme + "://" + u.part(CURLUPART_HOST);
  std::string port = u.part(CURLUPART_PORT);
  if (!port.empty()) address.base += ":" + port;
  std::string path = u.part(CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  address.base += path;
  return address;
}

namespace {

/// Idle handles kept for reuse; more run at once when more threads ask, and the surplus is
/// released as they finish.
constexpr size_t kMaxIdleHandles = 4;

/// How long a wait for the answer lasts between two questions to the request's hook.
constexpr int kHookIntervalMs = 50;

/// How long a wait lasts without a hook; close() wakes it earlier.
constexpr int kQuietIntervalMs = 1000;

/// The connect phase never takes longer than this, nor longer than the overall time-out.
constexpr long kConnectTimeoutMs = 10000;

}  // namespace

/// An easy handle and the multi handle that drives it; the multi handle keeps its connection.
struct HttpSession::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

HttpSession::HttpSession(ServerAddress address, long timeout_ms)
    : address_(std::move(address)), timeout_ms_(timeout_ms < 0 ? 0 : timeout_ms), owner_(getpid()) {
  global_init_once();
}

HttpSession::~HttpSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  forget_inherited_handles();
  for (Handle* h : idle_) delete h;
  idle_.clear();
  // No exchange is in flight: each holds a reference to the session.
}

void HttpSession::forget_inherited_handles() {
  if (owner_ == getpid()) return;
  // A forked child: the sockets are the parent's, which may be mid-exchange on them. Closing them
  // here could send bytes on the parent's behalf (a TLS close notice); the few handles are left
  // unreleased instead.
  idle_.clear();
  busy_.clear();
  owner_ = getpid();
}

HttpSession::Handle* HttpSession::acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_inherited_handles();
    if (closed_) throw TransportFailure("ArangoDB client for " + address_.base + " is closed");
    if (!idle_.empty()) {
      Handle* h = idle_.back();
      idle_.pop_back();
      busy_.push_back(h);
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->easy || !h->multi) throw TransportFailure("cannot create an HTTP handle");
  CURL* c = h->easy;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(c, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
  long connect_ms = timeout_ms_ > 0 ? std::min(timeout_ms_, kConnectTimeoutMs) : kConnectTimeoutMs;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms_);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  // Paths go out exactly as encoded: a key "." or ".." is a path segment like any other, not a
  // step to remove.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) throw TransportFailure("ArangoDB client for " + address_.base + " is closed");
  busy_.push_back(h.get());
  return h.release();
}

void HttpSession::release(Handle* handle, bool reusable) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_inherited_handles();
    auto it = std::find(busy_.begin(), busy_.end(), handle);
    if (it == busy_.end()) return;  // inherited across a fork: the parent's to release
    busy_.erase(it);
    if (reusable && !closed_ && idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  delete handle;
}

void HttpSession::close() {
  std::vector<Handle*> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_inherited_handles();
    closed_ = true;
    closing_.store(true);
    idle.swap(idle_);
    // Exchanges in flight see closing_ when their wait ends; wake them now. Their threads
    // release the handles.
    for (Handle* h : busy_) curl_multi_wakeup(h->multi);
  }
  for (Handle* h : idle) delete h;
}

HttpResponse HttpSession::perform(const HttpRequest& request) {
  Handle* h = acquire();
  CURL* c = h->easy;
  HttpResponse response;
  if (request.body_buffer) {
    response.body = std::move(*request.body_buffer);
    response.body.clear();
  }
  std::string url = address_.base + request.target;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c, CURLOPT_USERNAME, std::string(request.username).c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, std::string(request.password).c_str());

  // The handle keeps options between exchanges: every request sets its method from scratch.
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  static const std::string empty_body;
  const std::string* body = request.body;
  const char* custom = nullptr;
  switch (request.method) {
    case HttpMethod::get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case HttpMethod::head: curl_easy_setopt(c, CURLOPT_NOBODY, 1L); break;
    case HttpMethod::post: if (!body) body = &empty_body; break;
    case HttpMethod::put: custom = "PUT"; if (!body) body = &empty_body; break;
    case HttpMethod::patch: custom = "PATCH"; if (!body) body = &empty_body; break;
    case HttpMethod::del: custom = "DELETE"; break;
  }
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body->size());
  } else if (request.method != HttpMethod::head) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (custom) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, custom);

  // An empty Expect: stops libcurl from waiting for "100 Continue" before larger bodies.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string if_match;
  if (!request.if_match.empty()) {
    if_match = "If-Match: " + request.if_match;
    headers = curl_slist_append(headers, if_match.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  // Drive the exchange, waking at least every interval to look at close() and the hook.
  enum class End { answered, failed, closed, interrupted } end = End::failed;
  CURLcode rc = CURLE_OK;
  std::string multi_failure;
  const int interval = request.interrupted ? kHookIntervalMs : kQuietIntervalMs;
  auto next_hook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHookIntervalMs);
  CURLMcode mc = curl_multi_add_handle(h->multi, c);
  while (mc == CURLM_OK) {
    int running = 0;
    mc = curl_multi_perform(h->multi, &running);
    if (mc != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h->multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
      end = rc == CURLE_OK ? End::answered : End::failed;
      break;
    }
    if (closing_.load()) {
      end = End::closed;
      break;
    }
    // The hook takes the GIL: ask it once per interval, not on every turn of a long transfer.
    if (request.interrupted && std::chrono::steady_clock::now() >= next_hook) {
      if (request.interrupted()) {
        end = End::interrupted;
        break;
      }
      next_hook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHookIntervalMs);
    }
    mc = curl_multi_poll(h->multi, nullptr, 0, interval, nullptr);
  }
  if (mc != CURLM_OK) multi_failure = curl_multi_strerror(mc);
  // Removing the handle ends an unfinished exchange; its connection is then not reused.
  curl_multi_remove_handle(h->multi, c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // libcurl keeps its own copies of the credentials; clear them from the handle between uses.
  curl_easy_setopt(c, CURLOPT_USERNAME, "");
  curl_easy_setopt(c, CURLOPT_PASSWORD, "");
  if (end == End::answered) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // A handle whose exchange did not end normally is not trusted with another.
  release(h, end == End::answered);

  switch (end) {
    case End::answered:
      return response;
    case End::closed:
      throw TransportFailure("ArangoDB client for " + address_.base + " is closed");
    case End::interrupted:
      throw RequestInterrupted();
    case End::failed:
      break;
  }
  std::string detail = !multi_failure.empty() ? multi_failure
                       : error_buffer[0]      ? std::string(error_buffer)
                                              : std::string(curl_easy_strerror(rc));
  throw TransportFailure("Cannot reach ArangoDB at " + address_.base + ": " + detail);
}

}  // namespace qv::arango
