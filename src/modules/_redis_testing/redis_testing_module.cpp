// Test-only entry points into the Redis protocol layers (no server, no event loop).
#include "clients/redis/redis_client.hpp"
#include "stub_docs.inc"
#include "clients/redis/redis_url.hpp"
#include "clients/redis/resp_reader.hpp"
#include "clients/redis/resp_writer.hpp"
#include "py/module_support.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

/// Feeds `chunks` (bytes) to one reader in order; returns every complete reply. With a
/// password, the reader takes it out of its errors, as a client's does.
nb::list read_replies(nb::list chunks, std::optional<nb::bytes> password) {
  // One reader serves the whole list, so a reply cut across two chunks is completed by the later
  // one.
  qv::redis::RespReader reader;
  if (password) {
    auto secrets = std::make_shared<qv::core::SecretScrubber>();
    secrets->add(std::string_view(password->c_str(), password->size()));
    // Set before the first feed, so that even an error in the first chunk is read with the
    // password known.
    reader.set_secrets(std::move(secrets));
  }
  nb::list out;
  for (nb::handle chunk : chunks) {
    nb::bytes b = nb::borrow<nb::bytes>(chunk);
    // A chunk may complete no reply, one or several, so the reader is drained after each feed. For
    // example b"+OK\r\n+PO" gives one reply, and b"NG\r\n" then completes the second. A reply
    // still unfinished after the last chunk is left out.
    reader.feed(b.c_str(), b.size());
    while (auto reply = reader.next()) out.append(*reply);
  }
  return out;
}

nb::bytes encode(nb::args args) {
  std::string out;
  qv::redis::CommandWriter w(out);
  // The argument count goes first because a RESP array states its length up front; it must equal
  // the number of arg() calls that follow.
  w.begin(args.size());
  for (nb::handle a : args) w.arg(a);
  return nb::bytes(out.data(), out.size());
}

nb::dict parse_url(const std::string& text) {
  qv::redis::RedisUrl url;
  try {
    url = qv::redis::parse_redis_url(text);
  } catch (const std::invalid_argument& e) {
    // Python callers see a ValueError with the parser's own text.
    throw nb::value_error(e.what());
  }
  nb::dict d;
  d["unix"] = url.unix_socket;
  d["host"] = url.host;
  d["port"] = url.port;
  d["path"] = url.path;
  // None means the URL had no username, which stays distinct from an empty one; the password
  // follows the same rule.
  d["username"] = url.username ? nb::object(nb::str(url.username->c_str())) : nb::none();
  d["password"] = url.password ? nb::object(nb::str(url.password->c_str())) : nb::none();
  d["db"] = url.db;
  d["describe"] = url.describe();
  return d;
}

}  // namespace

QV_MODULE(_redis_testing, m) {
  qv::py::init_module(m);
  m.def(
      "write_buffer_capacity",
      [](nb::handle client) {
        auto& c = nb::cast<qv::redis::RedisClient&>(client);
        // Starts with the main connection and then adds the additional ones.
        size_t total = c.conn->write_buffer_capacity();
        for (auto& more : c.more_conns) total += more->write_buffer_capacity();
        return total;
      },
      "client"_a, "Bytes reserved by the write buffers of a Redis client's connections.");
  m.def("read_replies", &read_replies, "chunks"_a, nb::kw_only(), "password"_a = nb::none());
  m.def("encode", &encode);
  m.def("parse_url", &parse_url, "url"_a);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
