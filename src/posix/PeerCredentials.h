// Internal to Lonekeep, not API: who is at the other end of a Unix socket.
#pragma once

// Whether the process at the other end of a connected Unix socket runs as
// this user, as the kernel saw it when the connection was made.
bool peer_is_this_user(int fd);
