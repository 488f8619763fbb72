// The client object: one server address, its connections, and the request time-out.
#pragma once

#include "clients/arango/database.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qv::arango {

/// The overall request time-out a client gets when none is given, in seconds.
inline constexpr double kDefaultRequestTimeout = 60.0;

class Client {
 public:
  /// `hosts`: one URL, a comma-separated list or a sequence of URLs; the first is used. Requests
  /// time out after kDefaultRequestTimeout seconds.
  explicit Client(nb::handle hosts);
  /// As above; `request_timeout`: seconds (a positive finite int or float) that one request may
  /// take in all, or None for no limit.
  Client(nb::handle hosts, nb::handle request_timeout);
  Database db(nb::handle name, nb::handle username, nb::handle password);
  /// Releases the connections; requests in flight on other threads fail at once, later ones too.
  void close();
  const std::string& base_url() const { return session_->base_url(); }
  /// The time-out in seconds, or nothing for no limit.
  std::optional<double> request_timeout() const { return request_timeout_; }

 private:
  std::shared_ptr<HttpSession> session_;
  std::optional<double> request_timeout_;
};

}  // namespace qv::arango
