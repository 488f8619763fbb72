// One libcurl multi handle per HTTP client and event loop: its sockets watched by the loop's
// readers and writers, its timeout by one call_later timer. Private to the HTTP client
// (http_client.cpp), never included by a module.
#pragma once

#include "clients/http/http_client.hpp"
#include "clients/http/transfer.hpp"
#include "py/event_loop.hpp"

#include <curl/curl.h>
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::http {

/// The requests of one client on one loop. Touched only from that loop's thread, except
/// shutdown_from_any_thread() and the destructor, which hand the loop's part to its thread.
/// libcurl is never re-entered from its own callbacks: handles given up while it runs are
/// released when it returns.
class Multi : public py::LoopListener, public std::enable_shared_from_this<Multi> {
 public:
  Multi(std::shared_ptr<py::LoopEngine> engine, const ClientOptions& options);
  ~Multi() override;

  const py::LoopBinding& binding() const { return binding_; }
  bool dead() const { return dead_; }
  long connections_opened() const { return connects_; }

  /// Hands `t`, its easy handle set up, to libcurl. Throws (the request failed, the multi handle
  /// shut down) when libcurl refuses it.
  void add(const std::shared_ptr<Transfer>& t);

  /// Takes an easy handle from the spare list, or a new one.
  CURL* take_easy();

  /// Removes a request that has not finished; its connection is closed if half-used.
  void remove(Transfer* t);

  /// Fails every request in flight with HttpConnectError(reason), stops watching the sockets
  /// and frees libcurl's state. After a fork nothing is freed: the parent still owns the
  /// connections, and the child closed its copies of their descriptors when it was forked.
  void shutdown(bool touch_loop, const std::string& reason, nb::handle cause = nb::handle());

  void on_loop_gone() override;
  /// A closed loop never runs again: its requests can never finish, so their connections are
  /// closed now rather than when the client is next used or the loop is collected.
  void on_loop_closed(const py::LoopEngine&) override;

  /// shutdown() from any thread. The loop is touched (its readers, timer and futures) only
  /// from its own thread: when it runs elsewhere, or sits idle, the shutdown is handed to it
  /// with call_soon_threadsafe (a loop closed before running it drops it, and then nothing
  /// of that loop may be touched any more). A closed or collected loop is not touched at all.
  void shutdown_from_any_thread(const std::string& reason);

 private:
  struct Busy;

  /// Connections one client keeps open on one loop: at most this many at once (further requests
  /// wait for one), and at most kMaxIdleConnections of them idle (httpx's defaults).
  static constexpr long kMaxConnections = 100;
  static constexpr long kMaxIdleConnections = 20;

  // shutdown(), in its steps
  void cancel_timer(bool touch_loop);
  void unwatch_all(bool touch_loop);
  void fail_active(bool touch_loop, bool forked, const std::string& reason, nb::handle cause);

  void broken(CURLMcode rc);
  void fit_connection_cache();
  /// True in a forked child: the handles and sockets are the parent's, never to be touched.
  bool forked() const { return binding_.forked(); }
  void release_doomed();

  // libcurl's callbacks, and what they ask of the loop
  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept;
  static int timer_cb(CURLM*, long timeout_ms, void* userp) noexcept;
  void watch(curl_socket_t fd, int want);
  void arm_timer(long timeout_ms);
  void refused(nb::python_error& e);

  // the loop's callbacks, and what they ask of libcurl
  void on_socket(curl_socket_t fd, int ev);
  void on_timeout();
  void act(curl_socket_t fd, int ev);
  void drain();
  void finish(Transfer& t, CURLcode rc);
  void release_easy(Transfer& t);

  CURLM* multi_ = nullptr;
  py::LoopBinding binding_;
  std::shared_ptr<py::LoopEngine> engine_;  ///< binding_'s engine, for the hooks
  ClientOptions options_;
  py::LoopHeld timer_;  ///< call_later handle, or none: a weak reference, the loop keeps it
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

}  // namespace qv::http
