// Redis connection on the asyncio loop: socket set-up, handshake, corked writes, reply
// dispatch and loss handling. Replies are matched to waiters strictly in order.
#include "clients/redis/redis_connection.hpp"

#include "clients/redis/redis_errors.hpp"
#include "clients/redis/resp_writer.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>

namespace qv::redis {

namespace {

/// asyncio.current_task().cancelling(): cancel requests on the running task (0 outside one).
long cancel_requests() {
  nb::object task = py::current_task();
  if (task.is_none()) return 0;
  return nb::cast<long>(task.attr("cancelling")());
}

std::string os_error_text(const nb::python_error& e) {
  nb::object text = nb::str(e.value());
  return nb::cast<std::string>(text);
}

}  // namespace

Connection::~Connection() {
  // In a forked child the loop's selector is shared with the parent: leave its watches alone.
  if (Py_IsInitialized() && state_ != State::idle)
    teardown(!binding_.forked());
}

bool Connection::ready_here() const {
  return state_ == State::ready && binding_.is(py::LoopEngine::current());
}

py::Coro Connection::ensure_ready(std::shared_ptr<Connection> self) {
  for (;;) {
    auto engine = py::LoopEngine::current();
    bool same_loop = self->binding_.is(engine);
    if (self->state_ == State::ready && same_loop) co_return nb::none();
    if (self->state_ == State::connecting && same_loop) {
      nb::object waiter = engine->create_future();
      self->connect_waiters_.push_back(waiter);
      co_await waiter;  // then look again: ready, or connect ourselves
      continue;
    }
    if (self->state_ != State::idle) self->lost("Redis connection was made on another event loop or process");
    co_await connect(self, engine);
  }
}

py::Coro Connection::connect(std::shared_ptr<Connection> self, std::shared_ptr<py::LoopEngine> engine) {
  self->state_ = State::connecting;
  self->binding_ = py::LoopBinding(engine);
  // Any way out but success (error or cancellation) leaves the connection idle, unless a
  // later attempt (on another loop) has taken over meanwhile.
  struct Reset {
    Connection* c;
    uint64_t attempt;
    bool ok = false;
    ~Reset() {
      if (!ok && c->attempt_ == attempt && c->state_ == State::connecting)
        c->lost("Redis connection attempt failed");
    }
  } reset{self.get(), ++self->attempt_};

  nb::module_ socket = nb::module_::import_("socket");
  const RedisUrl& url = self->url_;
  nb::object family = url.unix_socket                           ? socket.attr("AF_UNIX")
                      : url.host.find(':') != std::string::npos ? socket.attr("AF_INET6")
                                                                : socket.attr("AF_INET");
  nb::object sock = socket.attr("socket")(family, socket.attr("SOCK_STREAM"));
  self->sock_ = sock;
  sock.attr("setblocking")(false);
  if (!url.unix_socket) sock.attr("setsockopt")(socket.attr("IPPROTO_TCP"), socket.attr("TCP_NODELAY"), 1);
  nb::object address = url.unix_socket ? nb::object(nb::str(url.path.c_str()))
                                       : nb::object(nb::make_tuple(url.host, url.port));

  // The connect runs as a task of its own so that a close() meanwhile can stop it: the
  // caller then gets a ConnectionError instead of waiting on a socket nobody drives.
  nb::object loop = engine->loop();
  nb::object connecting = loop.attr("create_task")(loop.attr("sock_connect")(sock, address));
  self->connect_task_ = connecting;
  long cancels_before = cancel_requests();
  std::optional<nb::python_error> failure;
  bool closed_meanwhile = false;
  try {
    co_await connecting;
  } catch (nb::python_error& e) {
    bool torn_down = self->attempt_ != reset.attempt || self->state_ != State::connecting;
    if (py::is_cancelled(e) && torn_down && cancel_requests() == cancels_before)
      closed_meanwhile = true;
    else if (py::is_cancelled(e) || !e.matches(PyExc_OSError))
      throw;
    else
      failure.emplace(std::move(e));
  }
  if (self->attempt_ == reset.attempt) self->connect_task_.reset();
  if (!failure && (self->attempt_ != reset.attempt || self->state_ != State::connecting))
    closed_meanwhile = true;  // connected, but closed before this body resumed
  if (closed_meanwhile) raise_error(connection_error(), "Redis connection was closed while connecting");
  if (failure) {
    std::string msg = "Error connecting to " + url.describe() + ": " + os_error_text(*failure);
    nb::object exc = make_error(connection_error(), msg.c_str());
    PyException_SetCause(exc.ptr(), Py_NewRef(failure->value().ptr()));
    py::raise_object(exc);
  }

  self->fd_ = nb::cast<int>(sock.attr("fileno")());
  std::weak_ptr<Connection> weak = self;
  uint64_t epoch = self->epoch_;
  engine->add_reader(self->fd_, [weak, epoch]() {
    if (auto c = weak.lock(); c && c->epoch_ == epoch) c->on_readable();
  });
  engine->add_listener(self);
  co_await handshake(self);
  self->state_ = State::ready;
  reset.ok = true;
  self->wake_connect_waiters();
  co_return nb::none();
}

py::Coro Connection::handshake(std::shared_ptr<Connection> self) {
  const RedisUrl& url = self->url_;
  nb::object auth, select;
  // A failed AUTH leaves the SELECT reply unread: discard it so no warning is logged.
  struct Discard {
    nb::object& fut;
    ~Discard() {
      if (fut.is_valid()) py::discard_future(fut);
    }
  } discard_select{select};
  if (url.password) {
    std::string cmd = url.username ? encode_command({"AUTH", *url.username, *url.password})
                                   : encode_command({"AUTH", *url.password});
    auth = self->send(cmd);
  }
  if (url.db != 0) select = self->send(encode_command({"SELECT", std::to_string(url.db)}));
  if (auth.is_valid()) {
    std::optional<nb::python_error> refused;
    try {
      co_await auth;
    } catch (nb::python_error& e) {
      if (!e.matches(response_error())) throw;
      refused.emplace(std::move(e));
    }
    if (refused) {  // the server's text names no credentials
      std::string msg = nb::cast<std::string>(nb::str(refused->value()));
      nb::object exc = make_error(authentication_error(), msg.c_str());
      PyException_SetContext(exc.ptr(), Py_NewRef(refused->value().ptr()));  // the server's error
      py::raise_object(exc);
    }
  }
  if (select.is_valid()) {
    nb::object pending = std::move(select);
    co_await pending;
  }
  co_return nb::none();
}

nb::object Connection::send(std::string_view encoded) {
  if (state_ == State::idle || fd_ < 0) raise_error(connection_error(), "Redis connection is not open");
  nb::object fut = binding_.engine()->create_future();
  wbuf_.append(encoded);
  waiters_.push_back(fut);
  if (!flush_scheduled_ && !writer_armed_) {
    // The scheduled write belongs to this socket on this loop: a teardown (loop closed,
    // fork, loss) clears the flag and retires the callback through the socket's epoch.
    std::weak_ptr<Connection> weak = weak_from_this();
    uint64_t epoch = epoch_;
    binding_.engine()->call_soon([weak, epoch]() {
      if (auto c = weak.lock(); c && c->epoch_ == epoch) c->flush();
    });
    flush_scheduled_ = true;
  }
  return fut;
}

void Connection::flush() {
  flush_scheduled_ = false;
  if (fd_ < 0 || writer_armed_) return;
  if (!write_some()) return;
  if (wpos_ < wbuf_.size()) {
    writer_armed_ = true;
    std::weak_ptr<Connection> weak = weak_from_this();
    uint64_t epoch = epoch_;
    binding_.engine()->add_writer(fd_, [weak, epoch]() {
      if (auto c = weak.lock(); c && c->epoch_ == epoch) c->on_writable();
    });
  }
}

void Connection::on_writable() {
  if (fd_ < 0) return;
  if (!write_some()) return;
  if (wpos_ >= wbuf_.size()) {
    writer_armed_ = false;
    binding_.engine()->remove_writer(fd_);
  }
}

namespace {
/// A write buffer keeps at most this much spare room once idle; larger ones are returned.
constexpr size_t kKeptWriteCapacity = 64 * 1024;
}  // namespace

/// Writes what the socket takes; false when the connection was lost.
bool Connection::write_some() {
  while (wpos_ < wbuf_.size()) {
    ssize_t n = ::send(fd_, wbuf_.data() + wpos_, wbuf_.size() - wpos_, MSG_NOSIGNAL);
    if (n > 0) {
      wpos_ += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Drop the bytes already written once they are most of a large buffer.
      if (wpos_ > kKeptWriteCapacity && wpos_ * 2 >= wbuf_.size()) {
        wbuf_.erase(0, wpos_);
        wpos_ = 0;
      }
      return true;
    }
    lost(std::string("Error writing to Redis: ") + std::strerror(errno));
    return false;
  }
  release_write_buffer();
  return true;
}

void Connection::release_write_buffer() {
  wpos_ = 0;
  if (wbuf_.capacity() > kKeptWriteCapacity)
    std::string().swap(wbuf_);
  else
    wbuf_.clear();
}

void Connection::on_readable() {
  auto keep = shared_from_this();  // deliver() may run Python code that drops the client
  char buf[65536];
  if (fd_ < 0) return;
  try {
    read_available(buf, sizeof buf);
  } catch (nb::python_error& e) {
    return lost(nb::cast<std::string>(nb::str(e.value())));
  }
}

void Connection::read_available(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) {
      reader_.feed(buf, (size_t)n);
      if ((size_t)n < size) break;
      continue;
    }
    if (n == 0) return lost("Connection closed by server.");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return lost(std::string("Error reading from Redis: ") + std::strerror(errno));
  }
  while (auto reply = reader_.next()) {
    deliver(std::move(*reply));
    if (fd_ < 0) return;
  }
}

void Connection::deliver(nb::object reply) {
  if (waiters_.empty()) return lost("Unexpected reply from Redis");
  nb::object fut = std::move(waiters_.front());
  waiters_.pop_front();
  py::settle_future(fut, reply, PyExceptionInstance_Check(reply.ptr()));
}

void Connection::fail_waiters(const std::string& reason) {
  std::deque<nb::object> waiters = std::move(waiters_);
  waiters_.clear();
  for (nb::object& fut : waiters) {
    try {
      py::settle_future(fut, make_error(connection_error(), reason.c_str()), true);
    } catch (nb::python_error&) {
    }
  }
}

void Connection::wake_connect_waiters() {
  std::vector<nb::object> waiters = std::move(connect_waiters_);
  connect_waiters_.clear();
  for (nb::object& fut : waiters) py::settle_future(fut, Py_True, false);
}

void Connection::lost(const std::string& reason) {
  bool touch_loop = !binding_.forked();
  teardown(touch_loop);
  fail_waiters(reason);
  wake_connect_waiters();  // they look again and connect themselves
}

void Connection::teardown(bool touch_loop) {
  ++epoch_;  // callbacks scheduled for the old socket do nothing now
  flush_scheduled_ = false;
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && touch_loop && binding_.engine()) {
    try {
      binding_.engine()->remove_reader(fd);
      if (writer_armed_) binding_.engine()->remove_writer(fd);
    } catch (nb::python_error&) {
    }
  }
  nb::object connecting = std::move(connect_task_);
  connect_task_.reset();
  bool deferred_close = false;
  if (connecting.is_valid() && touch_loop) {
    // A connect still in flight: cancel it and close the socket only once the loop has
    // taken its writer off that fd, so the number is never reused under a stale watch.
    try {
      if (!py::future_done(connecting)) {
        nb::object sock = sock_;
        connecting.attr("add_done_callback")(py::make_callback([sock]() {
          try {
            sock.attr("close")();
          } catch (nb::python_error&) {
          }
        }));
        connecting.attr("cancel")();
        deferred_close = true;
      }
    } catch (nb::python_error&) {
    }
  }
  if (sock_.is_valid()) {
    if (!deferred_close) {
      try {
        sock_.attr("close")();
      } catch (nb::python_error&) {
      }
    }
    sock_.reset();
  }
  state_ = State::idle;
  writer_armed_ = false;
  release_write_buffer();
  reader_.reset();
}

void Connection::close(const char* reason) {
  if (state_ == State::idle && waiters_.empty()) return;
  lost(reason);
}

bool Connection::serves(const std::shared_ptr<py::LoopEngine>& engine) const {
  return state_ != State::idle && binding_.is(engine);
}

bool Connection::bound_to(const std::shared_ptr<py::LoopEngine>& engine) const { return binding_.is(engine); }

bool Connection::reusable() const {
  if (binding_.forked() || !binding_.engine() || !binding_.alive()) return true;
  return !binding_.running() && waiters_.empty() && connect_waiters_.empty();
}

void Connection::claim(const std::shared_ptr<py::LoopEngine>& engine) {
  // Two threads' loops must never drive one connection: the takeover happens here, in one
  // call under the GIL, not at the first await of a command (where another thread could
  // take the same connection meanwhile and close a socket this loop is connecting).
  if (state_ != State::idle || !waiters_.empty()) lost("Redis connection was made on another event loop or process");
  binding_ = py::LoopBinding(engine);
}

void Connection::close_from_any_thread(const char* reason) {
  if (state_ == State::idle && waiters_.empty()) return;
  // Only the thread running the connection's loop may touch its sockets and futures; a loop
  // that is not running is closed from here.
  auto self = shared_from_this();
  std::string why = reason;
  auto handoff = binding_.run_on_loop([self, why]() { self->close(why.c_str()); },
                                      py::LoopBinding::IdleLoop::act_here);
  if (handoff == py::LoopBinding::Handoff::refused) close(reason);
}

void Connection::on_engine_gone(const py::LoopEngine& gone) {
  // The socket and waiters now belong to the loop that took the connection over; closing
  // them here would leave that loop watching a closed descriptor.
  if (binding_.engine().get() != &gone) return;
  on_loop_gone();
}

void Connection::on_loop_gone() {
  teardown(false);
  fail_waiters("Event loop closed");
  connect_waiters_.clear();
}

}  // namespace qv::redis
