// Internal to Lonekeep, not API: connecting to a server within a time limit,
// and asking whether it answers at all.
//
// libdbus waits without a time limit for the first answer of a server (while
// it authenticates): a server that accepts the connection and never answers
// would hold the caller for ever. Before libdbus connects, a probe of our own
// opens a connection, sends the protocol's first bytes and waits a bounded
// time for any reply.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>

#include "UniqueFd.h"

namespace lk_posix {

using std::chrono::milliseconds;

// True when fd shows one of events within timeout.
bool wait_for(int fd, short events, milliseconds timeout);

// Connects a non-blocking socket without waiting past timeout.
bool connect_within(int fd, const sockaddr* address, socklen_t length, milliseconds timeout);

// Sends first_bytes and waits up to timeout for the first byte of a reply.
bool replies_to(int fd, const std::string& first_bytes, milliseconds timeout);

// A connected local socket (non-blocking, close-on-exec) at a file path, or
// at an abstract name (given without its leading NUL); none when nothing
// accepts the connection within timeout.
UniqueFd connect_local(const std::string& name, bool abstract, milliseconds timeout);

enum class Probe { NoServer,
                   Silent,
                   Answered };

// The same for a local socket: a file path, or an abstract name (given
// without its leading NUL).
Probe probe_local_server(const std::string& name, bool abstract, const std::string& first_bytes,
                         milliseconds timeout);

}  // namespace lk_posix
