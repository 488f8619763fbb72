// The fork count and the connection descriptors a forked child closes. No Python, no
// allocation in the child's handler.
#include "core/fork_guard.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <vector>

namespace qv::core {

namespace {

std::atomic<uint64_t> g_generation{0};

// The connection descriptors open in this process. The lock is held across fork() (taken in
// the prepare handler), so the child never inherits it held and its list is whole: no
// descriptor is half noted or half forgotten. Holders never wait for anything else (not the
// GIL), so a fork waits at most for one socket() or close().
std::mutex g_mutex;

/// One noted descriptor and the socket it was opened for. A socket may be closed behind our
/// back (libcurl closes some without its close callback), and its number then taken by any other
/// file: only a descriptor that is still the very same socket is the child's to close.
struct Noted {
  int fd;
  dev_t dev;
  ino_t ino;
};
std::vector<Noted>* g_sockets = nullptr;  // never freed: the child's handler may run at exit

/// True while `entry`'s number still names the socket it was noted for (fstat is
/// async-signal-safe, so the child's handler may call it).
bool still_noted_socket(const Noted& entry) noexcept {
  struct stat st;
  return ::fstat(entry.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == entry.dev && st.st_ino == entry.ino;
}

/// Forgets the entry of `fd`, if any.
void forget(int fd) noexcept {
  for (auto& entry : *g_sockets) {
    if (entry.fd != fd) continue;
    entry = g_sockets->back();
    g_sockets->pop_back();
    return;
  }
}

void before_fork() noexcept { g_mutex.lock(); }

void after_fork_in_parent() noexcept { g_mutex.unlock(); }

/// The child's copies of its parent's connections: close them. A close of a copy sends
/// nothing (the parent's descriptor keeps the socket open); the parent's later close is then
/// the last one, and the server sees the connection end. Their owners in this process see the
/// new count and never touch the numbers again.
void after_fork_in_child() noexcept {
  if (g_sockets) {
    for (const Noted& entry : *g_sockets)
      if (still_noted_socket(entry)) ::close(entry.fd);
    g_sockets->clear();  // keeps its storage: nothing is freed here
  }
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_mutex.unlock();
}

// Registered when the library is loaded, before anything it makes can be inherited.
const bool g_registered = [] {
  g_sockets = new std::vector<Noted>();
  return pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;
}();

}  // namespace

uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

int open_connection_socket(int domain, int type, int protocol) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  forget(fd);  // an entry of this number is of a socket closed behind our back
  try {
    g_sockets->push_back(Noted{fd, st.st_dev, st.st_ino});
  } catch (...) {
    ::close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

int close_connection_socket(int fd) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  forget(fd);
  return ::close(fd);
}

size_t connection_sockets() noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  (void)g_registered;
  return (size_t)std::count_if(g_sockets->begin(), g_sockets->end(), still_noted_socket);
}

}  // namespace qv::core
