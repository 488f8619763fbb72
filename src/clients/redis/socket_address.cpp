// Socket addresses of Redis URLs, built as asyncio's sock_connect builds them.
#include "clients/redis/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace qv::redis {

namespace {

// Builds the sockaddr a connect needs, along with the Python value that messages show.
// literal_address() handles socket paths and numeric hosts; when it returns false the host is a
// name, and the lookup's answer goes through resolved_address(). Both parse IP text here, where
// size and family are set only on success. Other failures are thrown as Python exceptions.
bool inet_literal(int family, const std::string& host, int port, SocketAddress& out) {
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)port);
    out.size = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons((uint16_t)port);
    out.size = sizeof(sockaddr_in6);
  }
  out.family = family;
  return true;
}

}  // namespace

int socket_family(const RedisUrl& url) {
  if (url.unix_socket) return AF_UNIX;
  return url.host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
}

bool literal_address(const RedisUrl& url, SocketAddress& out) {
  // Clears what an earlier call left; the zeroed storage also supplies the NUL after the socket
  // path.
  out = SocketAddress();
  if (url.unix_socket) {
    auto* a = reinterpret_cast<sockaddr_un*>(&out.storage);
    // The >= keeps a byte for that NUL: with Linux's 108-byte sun_path, the longest path is 107
    // bytes.
    if (url.path.size() >= sizeof(a->sun_path)) {
      PyErr_SetString(PyExc_OSError, "AF_UNIX path too long");
      throw nb::python_error();
    }
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path, url.path.data(), url.path.size());
    // Counts the header, the path and its NUL: on Linux "/tmp/r.sock" gives 2 + 11 + 1 = 14.
    out.size = (socklen_t)(offsetof(sockaddr_un, sun_path) + url.path.size() + 1);
    out.family = AF_UNIX;
    out.shown = nb::str(url.path.c_str(), url.path.size());
    return true;
  }
  int family = socket_family(url);
  // A name such as "localhost" is not numeric, so inet_pton() refuses it and the caller must look
  // it up.
  if (!inet_literal(family, url.host, url.port, out)) return false;
  nb::str host(url.host.c_str(), url.host.size());
  out.shown = family == AF_INET ? nb::make_tuple(host, url.port) : nb::make_tuple(host, url.port, 0, 0);
  return true;
}

SocketAddress resolved_address(int family, nb::handle sockaddr) {
  SocketAddress out;
  nb::tuple t = nb::borrow<nb::tuple>(sockaddr);
  std::string host = nb::cast<std::string>(t[0]);
  int port = nb::cast<int>(t[1]);
  // inet_pton() rejects a zone suffix, so "fe80::1%eth0" is cut to "fe80::1"; without a '%' the
  // whole text stays.
  if (family == AF_INET6) host = host.substr(0, host.find('%'));  // the scope goes by number below
  if (!inet_literal(family, host, port, out)) {
    PyErr_Format(PyExc_OSError, "getaddrinfo() answered an address that is not %s",
                 family == AF_INET ? "IPv4" : "IPv6");
    throw nb::python_error();
  }
  if (family == AF_INET6 && t.size() >= 4) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    // The flow label goes in network byte order, the scope id in the host's. Without the scope id,
    // a link-local address would not say which interface to use.
    a->sin6_flowinfo = htonl(nb::cast<uint32_t>(t[2]));
    a->sin6_scope_id = nb::cast<uint32_t>(t[3]);
  }
  out.shown = nb::borrow(sockaddr);
  return out;
}

nb::object os_error(int err, const std::string& text) {
  nb::object exc = nb::steal(PyObject_CallFunction(PyExc_OSError, "is", err, text.c_str()));
  if (!exc.is_valid()) throw nb::python_error();
  return exc;
}

}  // namespace qv::redis
