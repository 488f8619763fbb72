// Blocking HTTP exchanges over one reused libcurl easy handle. No Python.
#include "clients/arango/http_session.hpp"

#include <curl/curl.h>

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

HttpSession::HttpSession(ServerAddress address) : address_(std::move(address)) { global_init_once(); }

HttpSession::~HttpSession() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

void* HttpSession::handle() {
  if (!curl_) {
    CURL* c = curl_easy_init();
    if (!c) throw TransportFailure("cannot create an HTTP handle");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_ = c;
  }
  return curl_;
}

void HttpSession::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
  closed_ = true;
}

HttpResponse HttpSession::perform(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) throw TransportFailure("ArangoDB client for " + address_.base + " is closed");
  CURL* c = static_cast<CURL*>(handle());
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

  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // libcurl keeps its own copies of the credentials; clear them from the handle between uses.
  curl_easy_setopt(c, CURLOPT_USERNAME, "");
  curl_easy_setopt(c, CURLOPT_PASSWORD, "");
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    throw TransportFailure("Cannot reach ArangoDB at " + address_.base + ": " + detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace qv::arango
