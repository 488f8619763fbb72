// HTTP client on the asyncio loop: one libcurl multi handle per client and per loop, its
// sockets watched by the loop's readers and writers, its timeout by one call_later timer.
#include "clients/http/http_client.hpp"

#include "core/header_value.hpp"
#include "py/event_loop.hpp"
#include "py/json_reader.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <unordered_map>

namespace qv::http {

namespace {

/// Largest body buffer made at once from a Content-Length; a larger body grows as it arrives.
constexpr size_t kMaxPresizedBody = (size_t)256 << 20;

/// Connections one client keeps open on one loop: at most this many at once (further requests
/// wait for one), and at most kMaxIdleConnections of them idle (httpx's defaults).
constexpr long kMaxConnections = 100;
constexpr long kMaxIdleConnections = 20;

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

/// Which error class a libcurl result belongs to.
PyObject* error_class(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return g_timeout_error;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      return g_protocol_error;
    default:
      return g_connect_error;
  }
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

// ---- one request ----------------------------------------------------------------------

class Multi;

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  enum class State {
    running,    ///< in its multi handle (sending, waiting, or queued for a connection)
    answered,   ///< the response is complete
    failed,     ///< ended by a transport error, or by its multi handle going away
    withdrawn,  ///< given up by its Pending before the response was complete
  };

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }
  void cancel();
  /// Removes the request from its multi handle and cancels the future (on the loop's thread).
  void withdraw();

  /// Leaves `running` for `to`, once: false when the transfer had already ended.
  bool settle(State to) {
    if (state != State::running) return false;
    state = to;
    return true;
  }
  bool running() const { return state == State::running; }

  CURL* easy = nullptr;
  Request request;
  Response response;
  curl_slist* header_list = nullptr;
  nb::object future;
  std::weak_ptr<Multi> multi;
  State state = State::running;
  size_t max_body = 0;         ///< most body bytes kept (0: no limit)
  bool out_of_memory = false;  ///< why it failed: the reply did not fit in memory
  bool too_large = false;      ///< why it failed: the body passed max_body
};

// ---- one multi handle per client and loop ---------------------------------------------

class Multi : public py::LoopListener, public std::enable_shared_from_this<Multi> {
 public:
  Multi(std::shared_ptr<py::LoopEngine> engine, const ClientOptions& options)
      : binding_(std::move(engine)), engine_(binding_.engine()), options_(options) {
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  }
  ~Multi() override {
    if (!Py_IsInitialized()) return;
    // The last reference may go on any thread (a collection, a loop dropping a callback):
    // the loop is touched only from its own thread.
    if (!dead_) shutdown(binding_.on_own_thread(), "HTTP client was released");
  }

  const py::LoopBinding& binding() const { return binding_; }
  bool dead() const { return dead_; }
  long connections_opened() const { return connects_; }

  void add(const std::shared_ptr<Transfer>& t) {
    Busy busy(*this);
    active_.emplace(t->easy, t);
    fit_connection_cache();
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      active_.erase(t->easy);
      t->settle(Transfer::State::failed);
      std::string what = curl_multi_strerror(rc);
      broken(rc);  // libcurl gives up a multi handle whose callback failed: so do we
      throw std::runtime_error("HTTP request could not start: " + what);
    }
  }

  /// Takes an easy handle from the spare list, or a new one.
  CURL* take_easy() {
    if (!spare_.empty()) {
      CURL* e = spare_.back();
      spare_.pop_back();
      return e;
    }
    return curl_easy_init();
  }

  /// Removes a request that has not finished; its connection is closed if half-used.
  void remove(Transfer* t) {
    if (forked()) {  // the parent's handle: abandoned, never touched
      shutdown(false, "HTTP client was forked");
      return;
    }
    auto it = active_.find(t->easy);
    if (it == active_.end()) return;
    doomed_.emplace_back(std::exchange(t->easy, nullptr), std::move(it->second));  // data may still arrive
    active_.erase(it);
    release_doomed();
  }

  /// Fails every request in flight with HttpConnectError(reason), stops watching the sockets
  /// and frees libcurl's state. After a fork nothing is freed: the parent still owns the
  /// connections, and the child closed its copies of their descriptors when it was forked.
  void shutdown(bool touch_loop, const std::string& reason, nb::handle cause = nb::handle()) {
    if (dead_) return;
    dead_ = true;
    bool forked = this->forked();
    if (timer_.is_valid()) {
      if (touch_loop) {
        try {
          timer_.attr("cancel")();
        } catch (nb::python_error&) {
        }
      }
      timer_.reset();
    }
    auto watched = std::exchange(watched_, {});  // Python runs below: walk a copy
    if (touch_loop) {
      for (const auto& [fd, bits] : watched) {
        try {
          if (bits & CURL_POLL_IN) engine_->remove_reader((int)fd);
          if (bits & CURL_POLL_OUT) engine_->remove_writer((int)fd);
        } catch (nb::python_error&) {
        }
      }
    }
    auto active = std::move(active_);
    active_.clear();
    for (auto& [easy, t] : active) {
      t->settle(Transfer::State::failed);
      if (!forked) doomed_.emplace_back(easy, t);
      t->easy = nullptr;
      nb::object fut = std::move(t->future);
      t->future = nb::object();
      if (touch_loop && fut.is_valid()) {
        try {
          nb::object exc = nb::handle(g_connect_error)(nb::str(reason.c_str()));
          if (cause.is_valid()) PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
          py::settle_future(fut, exc, true);
        } catch (nb::python_error&) {
        }
        t->future = fut;
      }
    }
    if (forked) {
      doomed_.clear();
      multi_ = nullptr;
    } else {
      for (CURL* e : spare_) doomed_.emplace_back(e, nullptr);
      cleanup_pending_ = true;
      release_doomed();
    }
    spare_.clear();
  }

  void on_loop_gone() override { shutdown(false, "Event loop closed"); }
  /// A closed loop never runs again: its requests can never finish, so their connections are
  /// closed now rather than when the client is next used or the loop is collected.
  void on_loop_closed(const py::LoopEngine&) override { shutdown(false, "Event loop closed"); }

  /// shutdown() from any thread. The loop is touched (its readers, timer and futures) only
  /// from its own thread: when it runs elsewhere, or sits idle, the shutdown is handed to it
  /// with call_soon_threadsafe (a loop closed before running it drops it, and then nothing
  /// of that loop may be touched any more). A closed or collected loop is not touched at all.
  void shutdown_from_any_thread(const std::string& reason) {
    if (dead_) return;
    std::shared_ptr<Multi> self = shared_from_this();
    auto handoff = binding_.run_on_loop(
        [self, reason]() {
          if (!self->dead_) self->shutdown(self->binding_.alive(), reason);
        },
        py::LoopBinding::IdleLoop::hand_over);
    if (handoff == py::LoopBinding::Handoff::refused) shutdown(false, reason);
  }

 private:
  /// Marks a stretch inside libcurl: its callbacks may run Python code, and whatever that
  /// code asks for (a cancelled request, a closed client) must wait until libcurl returns.
  struct Busy {
    Multi& m;
    explicit Busy(Multi& multi) : m(multi) { ++m.busy_; }
    ~Busy() {
      if (--m.busy_ == 0) m.release_doomed();
    }
  };

  /// Fails every request of this multi handle after libcurl refused to go on with it (a
  /// callback failed, say: libcurl then treats the handle as dead), and lets it go; the
  /// client's next request makes a new one. A Python error a callback met is the cause.
  void broken(CURLMcode rc) {
    nb::object cause = std::move(callback_error_);
    callback_error_.reset();
    shutdown(binding_.alive(), std::string("HTTP transfer failed: ") + curl_multi_strerror(rc), cause);
  }

  /// At most kMaxConnections connections at once, the rest of the requests waiting in libcurl;
  /// idle ones beyond kMaxIdleConnections are closed as they come back. While requests wait,
  /// the cache keeps every connection, so a finished request hands its connection to a
  /// waiting one instead of closing it and making the next one connect afresh.
  void fit_connection_cache() {
    long want = (long)active_.size() > kMaxConnections ? kMaxConnections : kMaxIdleConnections;
    if (want != cache_size_ && multi_) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, want);
      cache_size_ = want;
    }
  }

  /// True in a forked child: the handles and sockets are the parent's, never to be touched.
  bool forked() const { return binding_.forked(); }

  /// Removes and frees the easy handles given up, then the multi handle after shutdown();
  /// deferred while a libcurl call is on the stack.
  void release_doomed() {
    if (busy_ > 0 || !multi_) return;
    if (forked()) {
      doomed_.clear();
      return;
    }
    ++busy_;  // removing a handle runs our callbacks, which may give up more handles
    while (!doomed_.empty()) {
      auto doomed = std::move(doomed_);
      doomed_.clear();
      for (auto& [e, owner] : doomed) {
        curl_multi_remove_handle(multi_, e);
        curl_easy_cleanup(e);
      }
    }
    --busy_;
    if (cleanup_pending_) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  }

  // libcurl's callbacks: nothing may be thrown through libcurl; -1 makes it fail the call.
  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
    try {
      static_cast<Multi*>(userp)->watch(fd, what == CURL_POLL_REMOVE ? 0 : what);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) noexcept {
    try {
      static_cast<Multi*>(userp)->arm_timer(timeout_ms);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  /// Makes the loop watch `fd` for exactly `want` (CURL_POLL_IN / CURL_POLL_OUT bits).
  void watch(curl_socket_t fd, int want) {
    int have = 0;
    if (auto it = watched_.find(fd); it != watched_.end()) have = it->second;
    if (want == 0)
      watched_.erase(fd);
    else
      watched_[fd] = want;
    if (dead_) return;
    std::weak_ptr<Multi> weak = weak_from_this();
    try {
      if ((want & CURL_POLL_IN) && !(have & CURL_POLL_IN))
        engine_->add_reader((int)fd, [weak, fd]() {
          if (auto m = weak.lock()) m->on_socket(fd, CURL_CSELECT_IN);
        });
      if (!(want & CURL_POLL_IN) && (have & CURL_POLL_IN)) engine_->remove_reader((int)fd);
      if ((want & CURL_POLL_OUT) && !(have & CURL_POLL_OUT))
        engine_->add_writer((int)fd, [weak, fd]() {
          if (auto m = weak.lock()) m->on_socket(fd, CURL_CSELECT_OUT);
        });
      if (!(want & CURL_POLL_OUT) && (have & CURL_POLL_OUT)) engine_->remove_writer((int)fd);
    } catch (nb::python_error& e) {
      refused(e);
    }
  }

  /// The loop refused a reader, writer or timer. A closed loop's requests are failed when
  /// it goes away; any other refusal fails the multi handle's requests (libcurl is told
  /// through the callback's result), with the loop's error as their cause.
  void refused(nb::python_error& e) {
    bool closed = !binding_.alive();
    if (!closed && !callback_error_.is_valid()) callback_error_ = nb::borrow(e.value());
    if (!closed) throw std::runtime_error("loop refused");
  }

  void arm_timer(long timeout_ms) {
    if (dead_) return;
    try {
      if (timer_.is_valid()) {
        timer_.attr("cancel")();
        timer_.reset();
      }
      if (timeout_ms < 0) return;
      std::weak_ptr<Multi> weak = weak_from_this();
      timer_ = engine_->call_later((double)timeout_ms / 1000.0, [weak]() {
        if (auto m = weak.lock()) m->on_timeout();
      });
    } catch (nb::python_error& e) {
      refused(e);
    }
  }

  void on_socket(curl_socket_t fd, int ev) {
    if (dead_) return;
    auto keep = shared_from_this();
    act(fd, ev);
  }

  void on_timeout() {
    if (dead_) return;
    auto keep = shared_from_this();
    timer_.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  /// Lets libcurl act on a socket event or its timeout, then completes what finished.
  void act(curl_socket_t fd, int ev) {
    Busy busy(*this);
    int running = 0;
    CURLMcode rc = curl_multi_socket_action(multi_, fd, ev, &running);
    if (rc != CURLM_OK) {
      broken(rc);
      return;
    }
    drain();
  }

  /// Completes the futures of every finished request.
  void drain() {
    CURLMsg* msg;
    int left = 0;
    while (!dead_ && (msg = curl_multi_info_read(multi_, &left))) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      finish(*t, rc);
    }
    if (!dead_) fit_connection_cache();
  }

  void finish(Transfer& t, CURLcode rc) {
    long connects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
    connects_ += connects;
    if (rc == CURLE_OK) {
      t.settle(Transfer::State::answered);
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
      release_easy(t);
      py::settle_future(t.future, nb::none(), false);
      return;
    }
    t.settle(Transfer::State::failed);
    doomed_.emplace_back(std::exchange(t.easy, nullptr), nullptr);
    std::string what = t.out_of_memory ? "The response does not fit in memory"
                       : t.too_large   ? "The reply is larger than " + limit_text(t.max_body)
                                       : curl_easy_strerror(rc);
    std::string message = what + ": " + t.request.method + " " + redacted_url(t.request.url);
    try {
      PyObject* cls = t.out_of_memory ? PyExc_MemoryError : t.too_large ? g_protocol_error : error_class(rc);
      nb::object exc = nb::handle(cls)(nb::str(message.c_str()));
      py::settle_future(t.future, exc, true);
    } catch (nb::python_error&) {
    }
  }

  void release_easy(Transfer& t) {
    CURL* e = std::exchange(t.easy, nullptr);
    if (dead_) {
      doomed_.emplace_back(e, nullptr);
    } else if (spare_.size() < 64) {
      curl_easy_reset(e);
      spare_.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  CURLM* multi_ = nullptr;
  py::LoopBinding binding_;
  std::shared_ptr<py::LoopEngine> engine_;  ///< binding_'s engine, for the hooks
  ClientOptions options_;
  nb::object timer_;                                         ///< call_later handle, or none
  std::unordered_map<curl_socket_t, int> watched_;           ///< fd -> CURL_POLL_* bits watched
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<CURL*> spare_;
  /// Easy handles to remove and free once libcurl returns, with the request whose buffers
  /// they may still write to.
  std::vector<std::pair<CURL*, std::shared_ptr<Transfer>>> doomed_;
  int busy_ = 0;               ///< depth of libcurl calls on the stack
  bool cleanup_pending_ = false;
  long connects_ = 0;
  long cache_size_ = kMaxIdleConnections;  ///< CURLMOPT_MAXCONNECTS as last set
  nb::object callback_error_;  ///< what the loop raised in a callback libcurl then failed for
  bool dead_ = false;
};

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
  if (future.is_valid()) py::cancel_future(future);
}

// ---- Pending ----------------------------------------------------------------------------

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
  return transfer_ ? transfer_->future : nb::object();
}

Response& Pending::response() {
  return transfer_->response;
}

bool Pending::done() const {
  return transfer_ && transfer_->state == Transfer::State::answered;
}

void Pending::cancel() {
  if (transfer_ && transfer_->running()) transfer_->cancel();
}

/// Collects the final response's headers; a Content-Length sizes the body buffer once (up
/// to a bound: a larger body grows as it arrives, and fails at the reply limit). Runs inside
/// libcurl: nothing may be thrown through it, so running out of memory ends the transfer
/// (returning 0) and is noted.
static size_t on_header_line(char* data, size_t size, size_t count, void* user) noexcept {
  auto* tr = static_cast<Transfer*>(user);
  size_t n = size * count;
  try {
    std::string_view line(data, n);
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
static size_t on_body_data(char* data, size_t size, size_t count, void* user) noexcept {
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
  if (!has_http_scheme(request.url)) throw nb::value_error("HTTP request URL must start with http:// or https://");
  for (const auto& [name, value] : request.headers)
    if (!core::is_header_value_safe(value))
      throw nb::value_error(("the value of HTTP header \"" + name +
                             "\" holds a control character (such as CR or LF); the request is not sent")
                                .c_str());
  std::shared_ptr<Multi> multi = state_->here(options_);
  if (closed_) {  // closed by another thread while the loop was looked up
    close();
    py::raise(PyExc_RuntimeError, "Cannot send a request, as the client has been closed.");
  }

  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->multi = multi;
  t->max_body = options_.max_body;
  t->future = multi->binding().engine()->create_future();
  t->response.body.reserve(py::json_padding());
  CURL* e = multi->take_easy();
  if (!e) throw std::runtime_error("curl_easy_init failed");
  t->easy = e;
  Transfer* tp = t.get();
  const Request& r = tp->request;

  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PRIVATE, tp);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, tp);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, tp);
  track_sockets(e);
  if (long ms = curl_milliseconds(options_.connect_timeout)) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  double timeout = r.timeout >= 0 ? r.timeout : options_.timeout;
  if (long ms = curl_milliseconds(timeout)) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());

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
  tp->header_list = list;
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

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
