// One HTTP request in flight on the loop: the state its Pending and its multi handle share.
// Private to the HTTP client: the Pending side lives in http_client.cpp, the multi side in
// multi.cpp.
#pragma once

#include "clients/http/http_client.hpp"
#include "py/event_loop.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace qv::http {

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
  /// The loop keeps the future (py::LoopHeld): a client that outlives a loop dropped without
  /// close() keeps nothing of it alive.
  py::LoopHeld future;
  std::weak_ptr<Multi> multi;
  State state = State::running;
  size_t max_body = 0;         ///< most body bytes kept (0: no limit)
  bool out_of_memory = false;  ///< why it failed: the reply did not fit in memory
  bool too_large = false;      ///< why it failed: the body passed max_body
  HeaderProgress headers_seen;  ///< how far the answer's headers came
  ExchangeLimits limits;        ///< the limits it runs under, for the words of a time-out
  std::optional<core::Failure> failure;  ///< what the transport error was, once it failed so
};

}  // namespace qv::http
