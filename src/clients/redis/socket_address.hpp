// Where a Redis connection goes: the socket address of a URL, from its text when the host is a
// literal address or a socket path, else from the name lookup's answer. No I/O.
#pragma once

#include "clients/redis/redis_url.hpp"

#include <nanobind/nanobind.h>

#include <string>
#include <sys/socket.h>

namespace qv::redis {

namespace nb = nanobind;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = AF_UNSPEC;
  /// The address as asyncio's messages show it: ('127.0.0.1', 6379), ('::1', 6379, 0, 0) or the
  /// socket path.
  nb::object shown;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

/// AF_UNIX for a socket path, AF_INET6 for a host with a colon, else AF_INET.
int socket_family(const RedisUrl& url);

/// The address of a unix URL or of a literal IPv4/IPv6 host, with no lookup; false when the host
/// is a name to look up. Raises OSError("AF_UNIX path too long") as Python's sockets do.
bool literal_address(const RedisUrl& url, SocketAddress& out);

/// The address of the sockaddr tuple of a getaddrinfo() answer for `family`.
SocketAddress resolved_address(int family, nb::handle sockaddr);

/// OSError(err, text) as Python makes it: the subclass that errno maps to (ConnectionRefusedError,
/// FileNotFoundError, ...).
nb::object os_error(int err, const std::string& text);

}  // namespace qv::redis
