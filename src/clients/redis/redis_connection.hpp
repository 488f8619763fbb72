// One Redis connection on the running asyncio loop: non-blocking socket, pipelined
// commands, replies matched in order, writes at once when idle and corked when busy,
// reconnect on demand.
// Uses the loop only through qv::py::LoopEngine's hooks. No threads.
#pragma once

#include "clients/redis/redis_url.hpp"
#include "clients/redis/resp_reader.hpp"
#include "core/failure_words.hpp"
#include "core/secret_scrub.hpp"
#include "py/coro.hpp"
#include "py/event_loop.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::redis {

namespace nb = nanobind;

/// The error of every command and connect after the client's close().
inline constexpr const char* kClientClosed = "Redis client is closed";

class Connection : public py::LoopListener, public std::enable_shared_from_this<Connection> {
 public:
  enum class State {
    idle,        ///< no socket; the next command connects
    connecting,  ///< socket connecting or handshake (AUTH/SELECT) in flight
    ready,       ///< commands may be sent
  };

  /// `secrets`: the client's scrubber, shared by its connections; none builds one from the
  /// URL's credentials.
  explicit Connection(RedisUrl url, std::shared_ptr<const core::SecretScrubber> secrets = nullptr);
  ~Connection() override;

  const RedisUrl& url() const { return url_; }
  /// The URL's credentials, taken out of every error the connection raises.
  const std::shared_ptr<const core::SecretScrubber>& secrets() const { return secrets_; }
  State state() const { return state_; }

  /// True when commands can be sent now on the running loop (cheap; no loop look-up
  /// beyond the engine's fast path).
  bool ready_here() const;

  /// Connects (or waits for a connect in progress) on the running loop. A connection
  /// made on another loop or before a fork is dropped first.
  static py::Coro ensure_ready(std::shared_ptr<Connection> self);

  /// Queues one encoded command and returns the future of its reply. On a connection with no
  /// reply outstanding the command is written at once; otherwise it goes out with the others
  /// of this loop iteration in one write. A caller cancelled while waiting keeps its place;
  /// its reply is read and dropped.
  nb::object send(std::string_view encoded);

  /// Drops the connection; every waiting future fails with ConnectionError(reason).
  /// Call on the connection's own loop thread (or when that loop is not running).
  void close(const char* reason);

  /// close() from any thread: when the connection's loop runs on another thread, the
  /// close is handed to that loop with call_soon_threadsafe.
  void close_from_any_thread(const char* reason);

  /// From now on nothing connects: ensure_ready() fails, callers waiting for a connect
  /// included. Closing is left to close() or close_from_any_thread().
  void stop_connecting() {
    stopped_connecting_ = true;
    ++changes_;
  }

  /// True when this connection is bound (connected or connecting) to `engine`'s loop in
  /// this process.
  bool serves(const std::shared_ptr<py::LoopEngine>& engine) const;

  /// True when the connection belongs to `engine`'s loop in this process, in any state
  /// (claimed and not yet connected, connecting, or ready).
  bool bound_to(const std::shared_ptr<py::LoopEngine>& engine) const;

  /// Takes the connection over for `engine`'s loop when no other loop needs it: it was made
  /// before a fork, was never bound, or its loop is gone, closed, or stopped with nothing
  /// waiting (an idle connection claimed by a running loop stays that loop's). Whatever it
  /// held for its old loop is dropped, and no other thread's loop can take it until this loop
  /// stops. False, with nothing changed, when another loop holds it.
  bool try_claim(const std::shared_ptr<py::LoopEngine>& engine);

  void on_loop_gone() override;
  /// Ignores a loop this connection has since left for another one.
  void on_engine_gone(const py::LoopEngine& gone) override;
  /// The socket goes when its loop closes, not when the loop is collected (as on_engine_gone).
  void on_loop_closed(const py::LoopEngine& closed) override;

  /// Bytes reserved by the write buffer (for tests of memory use).
  size_t write_buffer_capacity() const { return wbuf_.capacity(); }

 private:
  struct Remains;

  static py::Coro connect(std::shared_ptr<Connection> self, std::shared_ptr<py::LoopEngine> engine);
  static py::Coro look_up(std::shared_ptr<Connection> self, std::shared_ptr<py::LoopEngine> engine,
                          uint64_t attempt);
  static py::Coro open_socket(std::shared_ptr<Connection> self, std::shared_ptr<py::LoopEngine> engine,
                              uint64_t attempt, nb::object target);
  static py::Coro handshake(std::shared_ptr<Connection> self);
  nb::object arm_connect_wait(const std::shared_ptr<py::LoopEngine>& engine);
  bool abandoned(uint64_t attempt) const { return attempt_ != attempt || state_ != State::connecting; }
  bool reusable() const;
  void claim(const std::shared_ptr<py::LoopEngine>& engine);
  void on_readable();
  void read_available(char* buf, size_t size);
  void on_writable();
  void schedule_flush();
  void flush();
  /// What one try at sending the write buffer came to; a failure leaves its errno.
  enum class Sent { all, blocked, failed };
  Sent send_buffered();
  bool write_now();
  void arm_writer();
  bool write_some();
  void release_write_buffer();
  void deliver(nb::object reply);
  void lost(const std::string& reason);
  /// The error text of a failure with the server, which it names with its URL.
  std::string failure_text(const core::Failure& failure) const;
  /// The connection closed (by the server, or broken: `detail`) before the answers awaited.
  void closed_by_server(const std::string& detail);
  Remains take_all();

  RedisUrl url_;
  std::shared_ptr<const core::SecretScrubber> secrets_;
  State state_ = State::idle;
  py::LoopBinding binding_;  ///< loop of the current socket, and the process it was made in
  uint64_t attempt_ = 0;     ///< number of the latest connect attempt
  bool stopped_connecting_ = false;  ///< its client was closed: it never connects again
  /// Bumped by everything that binds, connects, queues or tears down: a claim made after asking
  /// the old loop (Python runs, other threads too) goes ahead only if nothing happened meanwhile.
  uint64_t changes_ = 0;
  int fd_ = -1;              ///< from core::open_connection_socket(); closed only by a teardown
  // The futures and the task below are the loop's to keep (py::LoopHeld): a client that outlives
  // a loop dropped without close() holds nothing that keeps that loop alive.
  py::LoopHeld connect_task_;  ///< the name look-up while it runs
  py::LoopHeld connect_wait_;  ///< what a connect in progress waits for (look-up or writable socket)
  RespReader reader_;
  std::string wbuf_;  ///< bytes not yet written
  size_t wpos_ = 0;
  uint64_t epoch_ = 0;  ///< bumped at every teardown; loop callbacks of older sockets ignore themselves
  bool flush_scheduled_ = false;  ///< a flush is queued on engine_'s loop for this epoch
  bool writer_armed_ = false;     ///< the loop watches fd_ for writing (a connect or a long write)
  std::deque<py::LoopHeld> waiters_;           ///< futures in reply order
  std::vector<py::LoopHeld> connect_waiters_;  ///< callers waiting for a connect in progress
};

}  // namespace qv::redis
