// Redis connection on the asyncio loop: socket set-up, handshake, writes (at once when idle,
// corked when busy), reply dispatch and loss handling. Replies are matched to waiters strictly
// in order.
#include "clients/redis/redis_connection.hpp"

#include "clients/redis/redis_errors.hpp"
#include "clients/redis/resp_writer.hpp"
#include "clients/redis/socket_address.hpp"
#include "core/failure_words.hpp"
#include "core/fork_guard.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace qv::redis {

namespace {

/// A forked child that runs its copy of the parent's loop may be called back for the parent's
/// socket: the child closed its copy at the fork, and the number may be another file's now.
const char* const kInherited = "Redis connection was made in another process";

/// Fails each future still there (a caller collected with its loop has none).
template <typename Futures>
void fail_all(Futures waiters, const std::string& reason) {
  for (py::LoopHeld& held : waiters) {
    nb::object fut = held.get();
    if (!fut.is_valid()) continue;
    try {
      py::settle_future(fut, make_error(connection_error(), reason.c_str()), true);
    } catch (nb::python_error&) {
    }
  }
}

void wake_all(std::vector<py::LoopHeld> waiters) {
  for (py::LoopHeld& held : waiters)
    if (nb::object fut = held.get(); fut.is_valid()) py::settle_future(fut, Py_True, false);
}

/// The credential AUTH sends: the password as it goes out, an argument of its own (found in
/// every form a JSON encoder writes it in). AUTH sends the user as another argument, a name and
/// no secret, and no "user:password" pair nor its base64.
std::shared_ptr<const core::SecretScrubber> url_secrets(const RedisUrl& url) {
  auto secrets = std::make_shared<core::SecretScrubber>();
  if (url.password) secrets->add(*url.password);
  return secrets;
}

/// The text of a refused AUTH. A server that does not know AUTH quotes its arguments, cut to its
/// own length and with line breaks replaced, where a scrubber cannot find the password whole:
/// the quoted arguments are left out.
std::string auth_refusal_text(std::string text) {
  static constexpr std::string_view kQuoted = "with args beginning with:";
  if (auto at = text.find(kQuoted); at != std::string::npos) text.replace(at + kQuoted.size(), std::string::npos, " ***");
  return text;
}

}  // namespace

// What a teardown takes from the connection in one step, with no Python run in between: as
// soon as Python runs again (a socket call, a loop method), another thread may claim the
// connection, and from then on only what was taken here may be let go. Whatever is not let go
// explicitly (a release handed to a loop that closed before running it) is closed when the
// remains are destroyed.
struct Connection::Remains {
  int fd = -1;
  bool inherited = false;  ///< made before a fork: the child closed its copy, the number is not ours
  bool writer_armed = false;
  py::LoopBinding binding;
  py::LoopHeld connect_task;
  py::LoopHeld connect_wait;
  std::deque<py::LoopHeld> waiters;
  std::vector<py::LoopHeld> connect_waiters;

  Remains() = default;
  Remains(Remains&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        inherited(other.inherited),
        writer_armed(other.writer_armed),
        binding(std::move(other.binding)),
        connect_task(std::move(other.connect_task)),
        connect_wait(std::move(other.connect_wait)),
        waiters(std::move(other.waiters)),
        connect_waiters(std::move(other.connect_waiters)) {}
  Remains(const Remains&) = delete;
  Remains& operator=(const Remains&) = delete;
  Remains& operator=(Remains&&) = delete;
  ~Remains() { close_socket(); }

  /// Stops the loop's watches of the socket and its connect, and closes it. With `touch_loop`
  /// false the loop (closed, gone, or the parent's) is left as it is.
  void release(bool touch_loop) {
    if (touch_loop && binding.engine()) {
      try {
        if (fd >= 0) {
          binding.engine()->remove_reader(fd);
          if (writer_armed) binding.engine()->remove_writer(fd);
        }
        if (nb::object task = connect_task.get(); task.is_valid()) task.attr("cancel")();
      } catch (nb::python_error&) {
      }
    }
    close_socket();
    // A connect waiting for the look-up or the socket sees that it was abandoned.
    if (nb::object wait = connect_wait.get(); wait.is_valid()) py::settle_future(wait, Py_False, false);
  }

  void fail_waiters(const std::string& reason) { fail_all(std::move(waiters), reason); }

  /// Callers waiting for the connect fail too: the connection went to another loop, and they
  /// must not look again at it from theirs.
  void fail_connect_waiters(const std::string& reason) {
    std::vector<py::LoopHeld> failing = std::move(connect_waiters);
    connect_waiters.clear();
    fail_all(std::move(failing), reason);
  }

  /// Callers waiting for the connect look again (and connect themselves).
  void wake_connect_waiters() { wake_all(std::move(connect_waiters)); }

 private:
  void close_socket() {
    int f = std::exchange(fd, -1);
    if (f >= 0 && !inherited) core::close_connection_socket(f);
  }
};

Connection::Remains Connection::take_all() {
  Remains r;
  ++epoch_;  // callbacks scheduled for the old socket do nothing now
  ++changes_;
  r.fd = std::exchange(fd_, -1);
  r.inherited = binding_.forked();
  r.writer_armed = std::exchange(writer_armed_, false);
  r.binding = binding_;
  r.connect_task = std::move(connect_task_);
  r.connect_wait = std::move(connect_wait_);
  r.waiters = std::move(waiters_);
  waiters_.clear();
  r.connect_waiters = std::move(connect_waiters_);
  connect_waiters_.clear();
  state_ = State::idle;
  flush_scheduled_ = false;
  release_write_buffer();
  reader_.reset();
  return r;
}

Connection::Connection(RedisUrl url, std::shared_ptr<const core::SecretScrubber> secrets)
    : url_(std::move(url)), secrets_(secrets ? std::move(secrets) : url_secrets(url_)) {
  reader_.set_secrets(secrets_);
}

Connection::~Connection() {
  // In a forked child the loop's selector is shared with the parent: leave its watches alone.
  if (!Py_IsInitialized()) return;
  Remains r = take_all();
  r.release(!r.inherited);
}

bool Connection::ready_here() const {
  return state_ == State::ready && binding_.is(py::LoopEngine::current());
}

py::Coro Connection::ensure_ready(std::shared_ptr<Connection> self) {
  for (;;) {
    // Checked at every turn: a caller that waited for a connect which a close ended looks again.
    if (self->stopped_connecting_) raise_error(connection_error(), kClientClosed);
    auto engine = py::LoopEngine::current();
    bool same_loop = self->binding_.is(engine);
    if (self->state_ == State::ready && same_loop) co_return nb::none();
    if (self->state_ == State::connecting && same_loop) {
      nb::object waiter = engine->create_future();
      self->connect_waiters_.emplace_back(*engine, waiter);
      ++self->changes_;
      co_await waiter;  // then look again: ready, or connect ourselves
      continue;
    }
    if (self->state_ != State::idle) self->lost("Redis connection was made on another event loop or process");
    co_await connect(self, engine);
  }
}

nb::object Connection::arm_connect_wait(const std::shared_ptr<py::LoopEngine>& engine) {
  nb::object wait = engine->create_future();
  connect_wait_ = py::LoopHeld(*engine, wait);
  return wait;
}

py::Coro Connection::connect(std::shared_ptr<Connection> self, std::shared_ptr<py::LoopEngine> engine) {
  self->state_ = State::connecting;
  self->binding_ = py::LoopBinding(engine);
  ++self->changes_;
  // From here the loop's close notice reaches the connection: what a connect in progress holds
  // of the loop (the look-up, the wait) is let go of then.
  engine->add_listener(self);
  // Any way out but success (error or cancellation) leaves the connection idle, unless a
  // later attempt (on another loop) has taken over meanwhile.
  struct Reset {
    Connection* c;
    uint64_t attempt;
    bool ok = false;
    ~Reset() {
      if (!ok && !c->abandoned(attempt)) c->lost("Redis connection attempt failed");
    }
  } reset{self.get(), ++self->attempt_};

  std::optional<nb::python_error> failure;
  try {
    nb::object target = co_await look_up(self, engine, reset.attempt);
    co_await open_socket(self, engine, reset.attempt, std::move(target));
  } catch (nb::python_error& e) {
    // ConnectionError is an OSError too: only the socket's own errors are reported as such.
    if (py::is_cancelled(e) || !e.matches(PyExc_OSError) || e.matches(connection_error())) throw;
    failure.emplace(std::move(e));
  }
  if (failure) {
    // The socket's error by its number: refused, or the system's words for it (a name that
    // does not resolve has a negative number and its own words).
    core::Failure f;
    nb::object number = nb::getattr(failure->value(), "errno", nb::none());
    long code = PyLong_Check(number.ptr()) ? PyLong_AsLong(number.ptr()) : 0;
    if (code == -1 && PyErr_Occurred()) PyErr_Clear();
    nb::object words = nb::getattr(failure->value(), "strerror", nb::none());
    f.kind = code == ECONNREFUSED ? core::FailureKind::refused : core::FailureKind::unreachable;
    f.detail = code > 0                         ? std::string(std::strerror((int)code))
               : PyUnicode_Check(words.ptr()) ? nb::cast<std::string>(words)
                                                : nb::cast<std::string>(nb::str(failure->value()));
    std::string msg = self->failure_text(f);
    nb::object exc = make_error(connection_error(), msg.c_str());
    PyException_SetCause(exc.ptr(), Py_NewRef(failure->value().ptr()));
    py::raise_object(exc);
  }

  std::weak_ptr<Connection> weak = self;
  uint64_t epoch = self->epoch_;
  engine->add_reader(self->fd_, [weak, epoch]() {
    if (auto c = weak.lock(); c && c->epoch_ == epoch) c->on_readable();
  });
  co_await handshake(self);
  if (self->abandoned(reset.attempt)) raise_error(connection_error(), "Redis connection was closed while connecting");
  self->state_ = State::ready;
  reset.ok = true;
  std::vector<py::LoopHeld> waiting = std::move(self->connect_waiters_);
  self->connect_waiters_.clear();
  wake_all(std::move(waiting));
  co_return nb::none();
}

/// The address to connect to, as SocketAddress::shown: the URL's own when it names a socket
/// path or a literal address, else the first answer of loop.getaddrinfo() (asyncio's
/// sock_connect resolves the same way, in the loop's default executor).
py::Coro Connection::look_up(std::shared_ptr<Connection> self, std::shared_ptr<py::LoopEngine> engine,
                             uint64_t attempt) {
  const RedisUrl& url = self->url_;
  SocketAddress literal;
  if (literal_address(url, literal)) co_return literal.shown;
  // The wait is ours, not the look-up's: a close() meanwhile ends it at once. While it waits
  // the body holds the wait alone; the look-up's task and the wait are the connection's, which
  // lets go of them when the loop closes, so a loop closed meanwhile can be collected.
  nb::object wait = self->arm_connect_wait(engine);
  {
    nb::object loop = engine->loop();
    nb::object task = loop.attr("create_task")(loop.attr("getaddrinfo")(
        nb::str(url.host.c_str(), url.host.size()), url.port, nb::arg("family") = socket_family(url),
        nb::arg("type") = (int)SOCK_STREAM));
    self->connect_task_ = py::LoopHeld(*engine, task);
    std::weak_ptr<Connection> weak = self;
    uint64_t epoch = self->epoch_;
    task.attr("add_done_callback")(py::make_callback([weak, epoch]() {
      if (auto c = weak.lock(); c && c->epoch_ == epoch)
        if (nb::object wait = c->connect_wait_.get(); wait.is_valid()) py::settle_future(wait, Py_True, false);
    }));
  }
  co_await wait;
  if (self->abandoned(attempt)) raise_error(connection_error(), "Redis connection was closed while connecting");
  nb::object lookup = self->connect_task_.get();
  self->connect_task_.reset();
  self->connect_wait_.reset();
  if (!lookup.is_valid()) raise_error(connection_error(), "Redis connection was closed while connecting");
  nb::object answers = lookup.attr("result")();
  nb::object first = answers[0];
  nb::object sockaddr = first[4];
  co_return sockaddr;
}

/// Opens the socket and connects it without blocking: at once, or when the loop finds it
/// writable. Errors are OSErrors as asyncio's sock_connect raises them.
py::Coro Connection::open_socket(std::shared_ptr<Connection> self, std::shared_ptr<py::LoopEngine> engine,
                                 uint64_t attempt, nb::object target) {
  SocketAddress address;
  if (!literal_address(self->url_, address)) address = resolved_address(socket_family(self->url_), target);
  int fd = core::open_connection_socket(address.family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    py::raise_object(os_error(err, std::strerror(err)));
  }
  self->fd_ = fd;  // the connection's from now on: any teardown closes it
  if (address.family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  int rc = ::connect(fd, address.get(), address.size);
  if (rc == 0) co_return nb::none();
  int err = errno;
  bool pending = err == EINPROGRESS || err == EINTR || (address.family == AF_UNIX && err == EAGAIN);
  if (!pending) py::raise_object(os_error(err, std::strerror(err)));

  nb::object wait = self->arm_connect_wait(engine);
  std::weak_ptr<Connection> weak = self;
  uint64_t epoch = self->epoch_;
  self->writer_armed_ = true;
  engine->add_writer(fd, [weak, epoch]() {
    if (auto c = weak.lock(); c && c->epoch_ == epoch)
      if (nb::object wait = c->connect_wait_.get(); wait.is_valid()) py::settle_future(wait, Py_True, false);
  });
  co_await wait;
  if (self->abandoned(attempt)) raise_error(connection_error(), "Redis connection was closed while connecting");
  self->connect_wait_.reset();
  self->writer_armed_ = false;
  engine->remove_writer(fd);
  err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err != 0) {
    std::string shown = nb::cast<std::string>(nb::repr(address.shown));
    py::raise_object(os_error(err, "Connect call failed " + shown));
  }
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
    if (refused) {  // the server's text, its credentials and quoted arguments taken out
      std::string msg = auth_refusal_text(nb::cast<std::string>(nb::str(refused->value())));
      nb::object exc = make_error(authentication_error(), msg.c_str());
      nb::object server = make_error(response_error(), msg.c_str());  // the server's error, as shown
      PyException_SetContext(exc.ptr(), server.release().ptr());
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
  // Nothing outstanding: the command goes out now, a loop turn sooner than a scheduled write.
  // Behind outstanding replies it waits for the end of the turn, with the rest of the turn's
  // commands in one write.
  bool idle = waiters_.empty() && wbuf_.empty() && !flush_scheduled_ && !writer_armed_;
  wbuf_.append(encoded);
  waiters_.emplace_back(*binding_.engine(), fut);
  ++changes_;
  if (idle && write_now()) return fut;
  if (!flush_scheduled_ && !writer_armed_) schedule_flush();
  return fut;
}

void Connection::schedule_flush() {
  // The scheduled write belongs to this socket on this loop: a teardown (loop closed, fork,
  // loss) clears the flag and retires the callback through the socket's epoch.
  std::weak_ptr<Connection> weak = weak_from_this();
  uint64_t epoch = epoch_;
  binding_.engine()->call_soon([weak, epoch]() {
    if (auto c = weak.lock(); c && c->epoch_ == epoch) c->flush();
  });
  flush_scheduled_ = true;
}

/// The write of a command on an idle connection, from its caller: true when the bytes are out
/// or the loop watches for room for the rest. False on an error, which the caller leaves to the
/// scheduled write to meet again and report from the loop: a sender never sees the connection
/// torn down under it (a handshake sends two commands in a row).
bool Connection::write_now() {
  switch (send_buffered()) {
    case Sent::all:
      release_write_buffer();
      return true;
    case Sent::blocked:
      arm_writer();
      return true;
    case Sent::failed:
      break;
  }
  return false;
}

/// Sends what the socket takes of the write buffer, from where the last send stopped.
Connection::Sent Connection::send_buffered() {
  while (wpos_ < wbuf_.size()) {
    ssize_t n = ::send(fd_, wbuf_.data() + wpos_, wbuf_.size() - wpos_, MSG_NOSIGNAL);
    if (n > 0) {
      wpos_ += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::blocked;
    return Sent::failed;
  }
  return Sent::all;
}

void Connection::flush() {
  flush_scheduled_ = false;
  if (fd_ < 0 || writer_armed_) return;
  if (binding_.forked()) return lost(kInherited);
  if (!write_some()) return;
  if (wpos_ < wbuf_.size()) arm_writer();
}

void Connection::arm_writer() {
  writer_armed_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  uint64_t epoch = epoch_;
  binding_.engine()->add_writer(fd_, [weak, epoch]() {
    if (auto c = weak.lock(); c && c->epoch_ == epoch) c->on_writable();
  });
}

void Connection::on_writable() {
  if (fd_ < 0) return;
  if (binding_.forked()) return lost(kInherited);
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
  switch (send_buffered()) {
    case Sent::all:
      release_write_buffer();
      return true;
    case Sent::blocked:
      // Drop the bytes already written once they are most of a large buffer.
      if (wpos_ > kKeptWriteCapacity && wpos_ * 2 >= wbuf_.size()) {
        wbuf_.erase(0, wpos_);
        wpos_ = 0;
      }
      return true;
    case Sent::failed:
      break;
  }
  closed_by_server(std::strerror(errno));
  return false;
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
  if (binding_.forked()) return lost(kInherited);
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
    if (n == 0) return closed_by_server("");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return closed_by_server(std::strerror(errno));
  }
  // Delivering runs Python code; a teardown meanwhile (this thread's, or another thread's
  // claim once this loop is done with it) starts a new epoch whose replies are not these.
  const uint64_t epoch = epoch_;
  while (auto reply = reader_.next()) {
    deliver(std::move(*reply));
    if (epoch_ != epoch) return;
  }
}

void Connection::deliver(nb::object reply) {
  if (waiters_.empty()) return lost("Unexpected reply from Redis");
  nb::object fut = waiters_.front().get();
  waiters_.pop_front();  // a caller collected with its loop meanwhile: its reply is dropped
  if (fut.is_valid()) py::settle_future(fut, reply, PyExceptionInstance_Check(reply.ptr()));
}

void Connection::lost(const std::string& reason) {
  Remains r = take_all();
  r.release(!r.inherited);
  r.fail_waiters(reason);
  r.wake_connect_waiters();  // they look again and connect themselves
}

std::string Connection::failure_text(const core::Failure& failure) const {
  return core::failure_words("Redis", url_.shown(), failure);
}

void Connection::closed_by_server(const std::string& detail) {
  core::Failure f;
  f.kind = core::FailureKind::closed;
  f.detail = detail;
  lost(failure_text(f));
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

bool Connection::try_claim(const std::shared_ptr<py::LoopEngine>& engine) {
  // Asking the old loop runs Python, and other threads with it: one may claim or use the
  // connection meanwhile. The claim goes ahead only if nothing happened to it since.
  const uint64_t seen = changes_;
  if (!reusable() || changes_ != seen) return false;
  claim(engine);
  return true;
}

void Connection::claim(const std::shared_ptr<py::LoopEngine>& engine) {
  // Two threads' loops must never drive one connection: the takeover is done here, with no
  // Python run between taking the old state and binding the new loop.
  ++changes_;
  if (state_ == State::idle && waiters_.empty()) {
    binding_ = py::LoopBinding(engine);
    return;
  }
  auto remains = std::make_shared<Remains>(take_all());
  binding_ = py::LoopBinding(engine);
  // The old loop's watches are removed on its own thread, or here when it is idle; a closed or
  // collected loop, or the parent's, is not touched at all.
  py::LoopBinding old = remains->binding;
  const char* reason = "Redis connection was made on another event loop or process";
  auto handoff = old.run_on_loop(
      [remains, reason]() {
        remains->release(remains->binding.alive());
        remains->fail_waiters(reason);
        remains->fail_connect_waiters(reason);
      },
      py::LoopBinding::IdleLoop::act_here);
  if (handoff == py::LoopBinding::Handoff::refused) {
    remains->release(false);
    remains->fail_waiters(reason);
    remains->fail_connect_waiters(reason);
  }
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

void Connection::on_loop_closed(const py::LoopEngine& closed) {
  on_engine_gone(closed);
}

void Connection::on_loop_gone() {
  // Runs on whichever thread collected the loop, while another thread may be waiting to claim
  // the connection: everything of the gone loop is taken first, and only that is failed.
  Remains r = take_all();
  r.release(false);
  r.fail_waiters("Event loop closed");
}

}  // namespace qv::redis
