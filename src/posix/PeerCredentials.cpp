/*
 * Matches the peer's uid with our effective uid; a failed lookup means false.
 */
#include "PeerCredentials.h"

#include <sys/socket.h>
#include <unistd.h>

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::geteuid();
}
