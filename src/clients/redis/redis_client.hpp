// The Python-facing asyncio Redis client (redis-py's names for the commands we use).
// Bound into a module by bind_redis_client(); built on Connection.
#pragma once

#include "clients/redis/redis_connection.hpp"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace qv::redis {

namespace nb = nanobind;

struct RedisClient {
  std::shared_ptr<Connection> conn;
  std::unordered_map<std::string, std::string> script_shas;  ///< script text -> SHA1 hex

  explicit RedisClient(RedisUrl url) : conn(std::make_shared<Connection>(std::move(url))) {}
  ~RedisClient();
};

/// Defines the client class (once per process) and sets it as attribute `name` of `m`.
/// The error classes hang off the class: Redis.RedisError, Redis.ConnectionError, ...
void bind_redis_client(nb::module_& m, const char* name);

}  // namespace qv::redis
