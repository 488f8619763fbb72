// Blocking HTTP POSTs over pooled libcurl easy handles. No Python.
#include "clients/embedding_provider/blocking_transport.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <new>

namespace qv::provider {

namespace {

constexpr size_t kMaxIdleHandles = 8;

void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

/// Runs inside libcurl: nothing may be thrown through it; 0 ends the transfer with an error.
size_t write_body(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return size * count;
}

Outcome outcome_of(CURLcode rc) {
  switch (rc) {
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

}  // namespace

BlockingTransport::BlockingTransport() : owner_pid_((long)getpid()) { global_init_once(); }

BlockingTransport::~BlockingTransport() {
  if ((long)getpid() != owner_pid_) return;  // a forked child's copies: the parent's connections
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* BlockingTransport::take() {
  if ((long)getpid() != owner_pid_) {
    // Forked: the idle handles hold the parent's connections. Sending on one would mix this
    // process's replies with the parent's; cleaning one up could end the parent's session.
    idle_.clear();
    owner_pid_ = (long)getpid();
  }
  if (!idle_.empty()) {
    void* h = idle_.back();
    idle_.pop_back();
    return h;
  }
  CURL* c = curl_easy_init();
  if (c) {
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  }
  return c;
}

void BlockingTransport::give_back(void* h, const Exchange& ex) {
  if (!h) return;
  // A handle whose exchange failed may hold a broken connection: start afresh next time.
  if (ex.outcome == Outcome::response && (long)getpid() == owner_pid_ && idle_.size() < kMaxIdleHandles) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

Exchange BlockingTransport::perform(void* handle, const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body, double timeout) {
  Exchange ex;
  CURL* c = static_cast<CURL*>(handle);
  if (!c) {
    ex.detail = "cannot create an HTTP handle";
    return ex;
  }
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  list = curl_slist_append(list, "Expect:");  // no wait for "100 Continue" before larger bodies
  long timeout_ms = timeout > 0 ? static_cast<long>(timeout * 1000.0 + 0.5) : 0L;
  if (timeout > 0 && timeout_ms == 0) timeout_ms = 1;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex.body);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms > 0 && timeout_ms < 10000 ? timeout_ms : 10000L);

  CURLcode rc = curl_easy_perform(c);
  // The handle outlives this call: drop every pointer into this frame, and the headers (which may
  // hold the key), before it goes back to the pool.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(list);
  if (rc == CURLE_OK) {
    ex.outcome = Outcome::response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
    return ex;
  }
  ex.outcome = outcome_of(rc);
  ex.detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  ex.body.clear();
  return ex;
}

}  // namespace qv::provider
