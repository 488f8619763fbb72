// One libcurl multi handle per HTTP client and event loop: libcurl's socket and timer callbacks
// become the loop's readers, writers and call_later timer, and the loop's callbacks drive
// curl_multi_socket_action.
#include "clients/http/multi.hpp"

#include "clients/http/curl_support.hpp"

#include <stdexcept>

namespace qv::http {

namespace {

/// Which error class a libcurl result belongs to.
nb::handle error_class(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return http_timeout_error();
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      return http_protocol_error();
    default:
      return http_connect_error();
  }
}

}  // namespace

/// Marks a stretch inside libcurl: its callbacks may run Python code, and whatever that
/// code asks for (a cancelled request, a closed client) must wait until libcurl returns.
struct Multi::Busy {
  Multi& m;
  explicit Busy(Multi& multi) : m(multi) { ++m.busy_; }
  ~Busy() {
    if (--m.busy_ == 0) m.release_doomed();
  }
};

Multi::Multi(std::shared_ptr<py::LoopEngine> engine, const ClientOptions& options)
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

Multi::~Multi() {
  if (!Py_IsInitialized()) return;
  // The last reference may go on any thread (a collection, a loop dropping a callback):
  // the loop is touched only from its own thread.
  if (!dead_) shutdown(binding_.on_own_thread(), "HTTP client was released");
}

// ---- requests coming and going ------------------------------------------------------------

void Multi::add(const std::shared_ptr<Transfer>& t) {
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

CURL* Multi::take_easy() {
  if (!spare_.empty()) {
    CURL* e = spare_.back();
    spare_.pop_back();
    return e;
  }
  return curl_easy_init();
}

void Multi::remove(Transfer* t) {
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

/// At most kMaxConnections connections at once, the rest of the requests waiting in libcurl;
/// idle ones beyond kMaxIdleConnections are closed as they come back. While requests wait,
/// the cache keeps every connection, so a finished request hands its connection to a
/// waiting one instead of closing it and making the next one connect afresh.
void Multi::fit_connection_cache() {
  long want = (long)active_.size() > kMaxConnections ? kMaxConnections : kMaxIdleConnections;
  if (want != cache_size_ && multi_) {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, want);
    cache_size_ = want;
  }
}

/// Removes and frees the easy handles given up, then the multi handle after shutdown();
/// deferred while a libcurl call is on the stack.
void Multi::release_doomed() {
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

// ---- shutting down ------------------------------------------------------------------------

void Multi::shutdown(bool touch_loop, const std::string& reason, nb::handle cause) {
  if (dead_) return;
  dead_ = true;
  bool forked = this->forked();
  cancel_timer(touch_loop);
  unwatch_all(touch_loop);
  fail_active(touch_loop, forked, reason, cause);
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

void Multi::cancel_timer(bool touch_loop) {
  nb::object timer = timer_.get();
  timer_.reset();
  if (!timer.is_valid()) return;
  if (touch_loop) {
    try {
      timer.attr("cancel")();
    } catch (nb::python_error&) {
    }
  }
}

void Multi::unwatch_all(bool touch_loop) {
  auto watched = std::exchange(watched_, {});  // Python runs below: walk a copy
  if (!touch_loop) return;
  for (const auto& [fd, bits] : watched) {
    try {
      if (bits & CURL_POLL_IN) engine_->remove_reader((int)fd);
      if (bits & CURL_POLL_OUT) engine_->remove_writer((int)fd);
    } catch (nb::python_error&) {
    }
  }
}

/// Ends every request in flight as failed; their futures (on the loop's thread only) get
/// HttpConnectError(reason), with `cause` as its cause. After a fork their easy handles are the
/// parent's: abandoned, not freed.
void Multi::fail_active(bool touch_loop, bool forked, const std::string& reason, nb::handle cause) {
  auto active = std::move(active_);
  active_.clear();
  for (auto& [easy, t] : active) {
    t->settle(Transfer::State::failed);
    if (!forked) doomed_.emplace_back(easy, t);
    t->easy = nullptr;
    nb::object fut = t->future.get();
    if (!touch_loop) t->future.reset();
    if (touch_loop && fut.is_valid()) {
      try {
        nb::object exc = http_connect_error()(nb::str(reason.c_str()));
        if (cause.is_valid()) PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
        py::settle_future(fut, exc, true);
      } catch (nb::python_error&) {
      }
    }
  }
}

void Multi::on_loop_gone() {
  shutdown(false, "Event loop closed");
}

void Multi::on_loop_closed(const py::LoopEngine&) {
  shutdown(false, "Event loop closed");
}

void Multi::shutdown_from_any_thread(const std::string& reason) {
  if (dead_) return;
  std::shared_ptr<Multi> self = shared_from_this();
  auto handoff = binding_.run_on_loop(
      [self, reason]() {
        if (!self->dead_) self->shutdown(self->binding_.alive(), reason);
      },
      py::LoopBinding::IdleLoop::hand_over);
  if (handoff == py::LoopBinding::Handoff::refused) shutdown(false, reason);
}

/// Fails every request of this multi handle after libcurl refused to go on with it (a
/// callback failed, say: libcurl then treats the handle as dead), and lets it go; the
/// client's next request makes a new one. A Python error a callback met is the cause.
void Multi::broken(CURLMcode rc) {
  nb::object cause = std::move(callback_error_);
  callback_error_.reset();
  shutdown(binding_.alive(), std::string("HTTP transfer failed: ") + curl_multi_strerror(rc), cause);
}

// ---- libcurl's callbacks: what it asks of the loop ----------------------------------------

// Nothing may be thrown through libcurl; -1 makes it fail the call.
int Multi::socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
  try {
    static_cast<Multi*>(userp)->watch(fd, what == CURL_POLL_REMOVE ? 0 : what);
    return 0;
  } catch (...) {
    return -1;
  }
}

int Multi::timer_cb(CURLM*, long timeout_ms, void* userp) noexcept {
  try {
    static_cast<Multi*>(userp)->arm_timer(timeout_ms);
    return 0;
  } catch (...) {
    return -1;
  }
}

/// Makes the loop watch `fd` for exactly `want` (CURL_POLL_IN / CURL_POLL_OUT bits).
void Multi::watch(curl_socket_t fd, int want) {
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

void Multi::arm_timer(long timeout_ms) {
  if (dead_) return;
  try {
    nb::object old = timer_.get();
    timer_.reset();
    if (old.is_valid()) old.attr("cancel")();
    if (timeout_ms < 0) return;
    std::weak_ptr<Multi> weak = weak_from_this();
    nb::object timer = engine_->call_later((double)timeout_ms / 1000.0, [weak]() {
      if (auto m = weak.lock()) m->on_timeout();
    });
    timer_ = py::LoopHeld::weakly(timer);
  } catch (nb::python_error& e) {
    refused(e);
  }
}

/// The loop refused a reader, writer or timer. A closed loop's requests are failed when
/// it goes away; any other refusal fails the multi handle's requests (libcurl is told
/// through the callback's result), with the loop's error as their cause.
void Multi::refused(nb::python_error& e) {
  bool closed = !binding_.alive();
  if (!closed && !callback_error_.is_valid()) callback_error_ = nb::borrow(e.value());
  if (!closed) throw std::runtime_error("loop refused");
}

// ---- the loop's callbacks: what they ask of libcurl ---------------------------------------

void Multi::on_socket(curl_socket_t fd, int ev) {
  if (dead_) return;
  auto keep = shared_from_this();
  act(fd, ev);
}

void Multi::on_timeout() {
  if (dead_) return;
  auto keep = shared_from_this();
  timer_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

/// Lets libcurl act on a socket event or its timeout, then completes what finished.
void Multi::act(curl_socket_t fd, int ev) {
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
void Multi::drain() {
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

void Multi::finish(Transfer& t, CURLcode rc) {
  long connects = 0;
  curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
  connects_ += connects;
  if (!t.out_of_memory && !t.too_large)
    t.failure = transport_failure(t.easy, rc, t.headers_seen, t.limits, curl_easy_strerror(rc));
  if (rc == CURLE_OK && !t.failure) {
    t.settle(Transfer::State::answered);
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
    release_easy(t);
    if (nb::object fut = t.future.get(); fut.is_valid()) py::settle_future(fut, nb::none(), false);
    return;
  }
  t.settle(Transfer::State::failed);
  doomed_.emplace_back(std::exchange(t.easy, nullptr), nullptr);
  std::string message;
  nb::handle cls;
  if (t.failure) {
    // The server as the client names it, and the request by its method and path (no query).
    Url url;
    bool parsed = url.parse(t.request.url);
    const std::string& name = options_.server_name;
    std::string where = !options_.server_url.empty() ? options_.server_url : parsed ? url.origin() : "<invalid URL>";
    message = core::failure_words(name.empty() ? "the server" : name, where, *t.failure) + " (" +
              t.request.method + " " + (parsed ? url.part(CURLUPART_PATH) : std::string("?")) + ")";
    bool timed_out = t.failure->kind == core::FailureKind::no_connection ||
                     t.failure->kind == core::FailureKind::no_answer || t.failure->kind == core::FailureKind::stalled;
    cls = timed_out ? http_timeout_error() : http_connect_error();
  } else {
    std::string what = t.out_of_memory ? "The response does not fit in memory"
                       : t.too_large   ? "The reply is larger than " + limit_text(t.max_body)
                                       : curl_easy_strerror(rc);
    message = what + ": " + t.request.method + " " + redacted_url(t.request.url);
    cls = t.out_of_memory ? nb::handle(PyExc_MemoryError) : t.too_large ? http_protocol_error() : error_class(rc);
  }
  try {
    nb::object exc = cls(nb::str(message.c_str()));
    if (nb::object fut = t.future.get(); fut.is_valid()) py::settle_future(fut, exc, true);
  } catch (nb::python_error&) {
  }
}

void Multi::release_easy(Transfer& t) {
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

}  // namespace qv::http
