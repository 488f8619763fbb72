// The Python-facing asyncio Redis client (redis-py's names for the commands we use).
// Bound into a module by bind_redis_client(); built on Connection.
#pragma once

#include "clients/redis/redis_connection.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::redis {

namespace nb = nanobind;

struct RedisClient {
  std::shared_ptr<Connection> conn;  ///< the first connection (its URL is the client's)
  /// Connections for further loops that run at the same time (one per loop, other threads).
  std::vector<std::shared_ptr<Connection>> more_conns;
  /// Set by close(): the client connects no more, and every later command fails.
  bool closed = false;

  explicit RedisClient(RedisUrl url) : conn(std::make_shared<Connection>(std::move(url))) {}
  ~RedisClient();

  /// The connection for the running loop: the one bound to it, else one another loop no
  /// longer needs, else a new one. A loop never touches another running loop's socket.
  /// ConnectionError once the client is closed.
  std::shared_ptr<Connection> for_running_loop();
  /// Closes every connection, each on its own loop's thread.
  void close_all(const char* reason);
  /// close(): no connection opens again, on any loop; what waits fails.
  void close_for_good(const char* reason);
};

/// True when `client` is a client of this class that was closed.
bool is_closed_client(nb::handle client);

/// Defines the client class (once per process) and sets it as attribute `name` of `m`.
/// The error classes hang off the class: Redis.RedisError, Redis.ConnectionError, ...
void bind_redis_client(nb::module_& m, const char* name);

}  // namespace qv::redis
