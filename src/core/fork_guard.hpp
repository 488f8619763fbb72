// What a forked child must know and do about its parent's connections: one count of forks,
// bumped by pthread_atfork in every child, and the connection descriptors the child closes at
// once. No Python: the child's handler runs inside fork(), wherever it was called from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::core {

/// How many forks lie between the process that loaded the library and this one: every layer
/// compares it with the value it noted when it opened something, and a differing count means
/// "made by the parent: never touch it". Bumped in the child before fork() returns there.
uint64_t fork_generation() noexcept;

/// socket(domain, type | SOCK_CLOEXEC, protocol), noted as a connection descriptor: a forked
/// child closes its copy at once, without sending anything on it, so the connection stays the
/// parent's alone (a server sees it end when the parent closes it). -1 with errno on failure.
/// The opener and the note are one step: a fork never falls between them. A noted socket closed
/// some other way (libcurl closes a few without its close callback) is never closed in a child
/// once its number names another file: the note holds the socket's identity, not just its number.
int open_connection_socket(int domain, int type, int protocol) noexcept;

/// Forgets and closes a descriptor from open_connection_socket(), in one step. Never call it
/// for a descriptor noted before a fork (fork_generation() moved on): the child closed that
/// copy when it was forked, and the number may belong to another file by now.
int close_connection_socket(int fd) noexcept;

/// Connection descriptors open in this process (tests): the noted ones that are still their
/// socket.
size_t connection_sockets() noexcept;

}  // namespace qv::core
