// Incremental RESP2 reader over hiredis's redisReader, building Python objects directly.
// No I/O, no event loop. Bulk and status strings decode as UTF-8 text (redis-py's
// decode_responses=True); error replies become ResponseError instances (not raised), with the
// client's credentials taken out of their text, and a reply that is not UTF-8 a
// UnicodeDecodeError holding its text with the credentials taken out.
#pragma once

#include "core/secret_scrub.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct redisReader;

namespace qv::redis {

namespace nb = nanobind;

class RespReader {
 public:
  RespReader();
  ~RespReader();
  RespReader(const RespReader&) = delete;
  RespReader& operator=(const RespReader&) = delete;

  /// Adds received bytes.
  void feed(const char* data, size_t len);

  /// The next complete reply, or nullopt when more bytes are needed. An error reply (or
  /// text that is not UTF-8) comes back as an exception instance: check with
  /// PyExceptionInstance_Check. A protocol error raises ConnectionError; the reader is
  /// then unusable and the connection must be dropped.
  std::optional<nb::object> next();

  /// Drops everything buffered (after a reconnect).
  void reset();

  /// The credentials to take out of every error reply's text (a server that does not know a
  /// command quotes its arguments, AUTH's included) and of the text a UnicodeDecodeError holds.
  void set_secrets(std::shared_ptr<const core::SecretScrubber> secrets);

 private:
  redisReader* reader_ = nullptr;
  std::shared_ptr<const core::SecretScrubber> secrets_;
};

}  // namespace qv::redis
