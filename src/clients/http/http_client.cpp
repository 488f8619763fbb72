// HTTP client on the asyncio loop: the error classes, one request's easy handle and its
// Pending, and the client that finds the multi handle of the running loop (multi.cpp) for it.
#include "clients/http/http_client.hpp"

#include "clients/http/multi.hpp"
#include "clients/http/transfer.hpp"
#include "core/header_value.hpp"
#include "py/event_loop.hpp"
#include "py/json_reader.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace qv::http {

namespace {

/// Largest body buffer made at once from a Content-Length; a larger body grows as it arrives.
constexpr size_t kMaxPresizedBody = (size_t)256 << 20;

PyObject* g_http_error = nullptr;
PyObject* g_connect_error = nullptr;
PyObject* g_timeout_error = nullptr;
PyObject* g_protocol_error = nullptr;

void make_error_types() {
  if (g_http_error) return;
  g_http_error = PyErr_NewExceptionWithDoc("quorvane.http.HttpError",
                                           "An HTTP exchange failed before a complete response arrived.",
                                           PyExc_Exception, nullptr);
  if (!g_http_error) throw nb::python_error();
  auto kind = [](const char* name, const char* doc, PyObject* other) {
    nb::object bases = nb::make_tuple(nb::handle(g_http_error), nb::handle(other));
    PyObject* cls = PyErr_NewExceptionWithDoc(name, doc, bases.ptr(), nullptr);
    if (!cls) throw nb::python_error();
    return cls;
  };
  g_connect_error = kind("quorvane.http.HttpConnectError",
                         "The server could not be reached, or it dropped the connection.", PyExc_ConnectionError);
  g_timeout_error = kind("quorvane.http.HttpTimeoutError", "The exchange took longer than its time limit.",
                         PyExc_TimeoutError);
  g_protocol_error = kind("quorvane.http.HttpProtocolError", "The server's reply was not valid HTTP.",
                          PyExc_Exception);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

bool has_http_scheme(std::string_view url) {
  auto starts = [&](std::string_view p) { return url.size() >= p.size() && ascii_iequal(url.substr(0, p.size()), p); };
  return starts("http://") || starts("https://");
}

}  // namespace

std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return v;
  return {};
}

nb::handle http_error() {
  make_error_types();
  return g_http_error;
}
nb::handle http_connect_error() {
  make_error_types();
  return g_connect_error;
}
nb::handle http_timeout_error() {
  make_error_types();
  return g_timeout_error;
}
nb::handle http_protocol_error() {
  make_error_types();
  return g_protocol_error;
}

void bind_http_errors(nb::module_& m) {
  make_error_types();
  m.attr("HttpError") = nb::handle(g_http_error);
  m.attr("HttpConnectError") = nb::handle(g_connect_error);
  m.attr("HttpTimeoutError") = nb::handle(g_timeout_error);
  m.attr("HttpProtocolError") = nb::handle(g_protocol_error);
}

// ---- one request's easy handle --------------------------------------------------------

namespace {

/// Collects the final response's headers; a Content-Length sizes the body buffer once (up
/// to a bound: a larger body grows as it arrives, and fails at the reply limit). Runs inside
/// libcurl: nothing may be thrown through it, so running out of memory ends the transfer
/// (returning 0) and is noted.
size_t on_header_line(char* data, size_t size, size_t count, void* user) noexcept {
  auto* tr = static_cast<Transfer*>(user);
  size_t n = size * count;
  try {
    std::string_view line(data, n);
    tr->headers_seen.line(line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      tr->response.headers.clear();  // a new response (after 100 Continue, for one)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      std::string_view name = line.substr(0, colon);
      if (ascii_iequal(name, "Content-Length")) {  // one allocation for the whole body
        size_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && length <= kMaxPresizedBody && (!tr->max_body || length <= tr->max_body))
          tr->response.body.reserve(tr->response.body.size() + length + py::json_padding());
      }
      tr->response.headers.emplace_back(std::string(name), std::string(value));
    }
  } catch (const std::bad_alloc&) {
    tr->out_of_memory = true;
    return 0;
  }
  return n;
}

/// Appends body bytes up to the reply limit, keeping the JSON reader's padding spare. Runs
/// inside libcurl (see above).
size_t on_body_data(char* data, size_t size, size_t count, void* user) noexcept {
  auto* tr = static_cast<Transfer*>(user);
  size_t n = size * count;
  try {
    if (!append_bounded(tr->response.body, data, n, tr->max_body, py::json_padding())) {
      tr->too_large = true;
      return 0;
    }
  } catch (const std::bad_alloc&) {
    tr->out_of_memory = true;
    return 0;
  }
  return n;
}

/// Refuses, before anything is sent, a URL that is not http(s) and a header value that would
/// add header lines.
void refuse_unsendable(const Request& request) {
  if (!has_http_scheme(request.url)) throw nb::value_error("HTTP request URL must start with http:// or https://");
  for (const auto& [name, value] : request.headers)
    if (!core::is_header_value_safe(value))
      throw nb::value_error(("the value of HTTP header \"" + name +
                             "\" holds a control character (such as CR or LF); the request is not sent")
                                .c_str());
}

/// Where `t` goes, where its answer goes, and its time limits.
void set_transfer_options(Transfer& t, const ClientOptions& options) {
  CURL* e = t.easy;
  const Request& r = t.request;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  track_sockets(e);
  t.limits.connect_ms = curl_milliseconds(options.connect_timeout);
  if (t.limits.connect_ms) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, t.limits.connect_ms);
  double timeout = r.timeout >= 0 ? r.timeout : options.timeout;
  t.limits.whole_ms = curl_milliseconds(timeout);
  if (t.limits.whole_ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.limits.whole_ms);
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
}

/// The method, body and header lines of `t`; the header list lives as long as `t`.
void set_method_and_headers(Transfer& t) {
  CURL* e = t.easy;
  const Request& r = t.request;
  bool with_body = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (with_body && r.method != "HEAD") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)r.body.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (with_body) list = curl_slist_append(list, "Expect:");  // no 100-continue wait
  t.header_list = list;
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
}

}  // namespace

// ---- giving a request up ---------------------------------------------------------------

void Transfer::cancel() {
  if (!settle(State::withdrawn)) return;
  // May run while a Python exception is being raised (a frame unwinding): keep it.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  std::shared_ptr<Multi> m = multi.lock();
  // Given up on another thread (a coroutine collected or closed there), the loop that drives
  // the request removes it; until then libcurl may still fill its buffers. Without a loop to
  // touch (closed, or another process's), it is removed here.
  std::shared_ptr<Transfer> self = shared_from_this();
  if (!m || m->dead() ||
      m->binding().run_on_loop([self]() { self->withdraw(); }, py::LoopBinding::IdleLoop::hand_over) ==
          py::LoopBinding::Handoff::refused)
    withdraw();
  PyErr_Restore(type, value, tb);
}

void Transfer::withdraw() {
  if (auto m = multi.lock()) {
    if (!m->dead()) m->remove(this);
  }
  if (nb::object fut = future.get(); fut.is_valid()) py::cancel_future(fut);
}

Pending& Pending::operator=(Pending&& other) noexcept {
  if (this != &other) {
    cancel();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

Pending::~Pending() {
  cancel();
}

nb::object Pending::future() const {
  return transfer_ ? transfer_->future.get() : nb::object();
}

Response& Pending::response() {
  return transfer_->response;
}

const core::Failure* Pending::failure() const {
  return transfer_ && transfer_->failure ? &*transfer_->failure : nullptr;
}

bool Pending::done() const {
  return transfer_ && transfer_->state == Transfer::State::answered;
}

void Pending::cancel() {
  if (transfer_ && transfer_->running()) transfer_->cancel();
}

// ---- Client -----------------------------------------------------------------------------

struct Client::State {
  /// One per loop. Threads running other loops share this list: Python code (which may let
  /// another thread run) is never called while it is being walked or changed.
  std::vector<std::shared_ptr<Multi>> multis;

  /// The multi handle of the running loop; drops those of closed loops and earlier processes.
  std::shared_ptr<Multi> here(const ClientOptions& options) {
    auto engine = py::LoopEngine::current();
    std::shared_ptr<Multi> found;
    std::vector<std::shared_ptr<Multi>> others;
    for (const auto& m : multis) {
      if (!m->dead() && m->binding().is(engine))
        found = m;
      else
        others.push_back(m);
    }
    std::vector<std::shared_ptr<Multi>> stale;
    for (auto& m : others)  // asks the loops whether they are closed: Python runs here
      if (m->dead() || !m->binding().alive()) stale.push_back(std::move(m));
    if (!stale.empty())
      std::erase_if(multis, [&](const std::shared_ptr<Multi>& m) {
        return std::find(stale.begin(), stale.end(), m) != stale.end();
      });
    for (auto& m : stale) m->shutdown(false, "Event loop closed");
    if (found) return found;
    found = std::make_shared<Multi>(engine, options);
    engine->add_listener(found);
    multis.push_back(found);
    return found;
  }
};

std::shared_ptr<Client> Client::create(ClientOptions options) {
  return std::make_shared<Client>(std::move(options));
}

Client::Client(ClientOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  curl_init();
  make_error_types();
}

Client::~Client() {
  if (Py_IsInitialized()) close();
}

void Client::close() {
  closed_ = true;
  auto multis = std::exchange(state_->multis, {});
  for (auto& m : multis) m->shutdown_from_any_thread("HTTP client was closed");
}

long Client::connections_opened() const {
  auto engine = py::LoopEngine::current();
  for (const auto& m : state_->multis)
    if (m->binding().is(engine) && !m->dead()) return m->connections_opened();
  return 0;
}

Pending Client::start(Request request) {
  if (closed_) py::raise(PyExc_RuntimeError, "Cannot send a request, as the client has been closed.");
  refuse_unsendable(request);
  std::shared_ptr<Multi> multi = state_->here(options_);
  if (closed_) {  // closed by another thread while the loop was looked up
    close();
    py::raise(PyExc_RuntimeError, "Cannot send a request, as the client has been closed.");
  }

  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->multi = multi;
  t->max_body = options_.max_body;
  t->future = py::LoopHeld(*multi->binding().engine(), multi->binding().engine()->create_future());
  t->response.body.reserve(py::json_padding());
  t->easy = multi->take_easy();
  if (!t->easy) throw std::runtime_error("curl_easy_init failed");
  set_transfer_options(*t, options_);
  set_method_and_headers(*t);
  multi->add(t);
  return Pending(std::move(t));
}

py::Coro Client::fetch(std::shared_ptr<Client> self, Request request, std::shared_ptr<Response> out) {
  Pending call = self->start(std::move(request));
  co_await call.future();
  *out = std::move(call.response());
  co_return nb::none();
}

}  // namespace qv::http
