// RESP2 request encoder. No I/O, no event loop.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace qv::redis {

namespace nb = nanobind;

/// Appends one command (an array of bulk strings) to `out`, built argument by argument.
class CommandWriter {
 public:
  explicit CommandWriter(std::string& out) : out_(out) {}
  /// Starts a command of `argc` arguments.
  void begin(size_t argc);
  void arg(std::string_view bytes);
  void arg(long long value);
  /// A Python argument, converted as redis-py does: str as UTF-8, bytes as is, int in
  /// decimal, float by repr(). Anything else (None, bool, containers) raises DataError.
  void arg(nb::handle value);

 private:
  std::string& out_;
};

/// Encodes a whole command of text arguments (for the client's own commands).
std::string encode_command(std::initializer_list<std::string_view> args);

}  // namespace qv::redis
