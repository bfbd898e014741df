// Internal to Lonekeep, not API: the Unix socket a primary listens on in its
// meeting folder, and a secondary's connection to it. Sequenced packets keep
// each record whole, so one record that is too large or garbled is dropped
// alone; a waiting secondary's answer comes back over its own connection,
// whose end also tells it at once that the primary is gone.
#pragma once

#include <string>

#include "Answer.h"
#include "PeerCredentials.h"
#include "UniqueFd.h"

namespace lk_socket {

// Binds and listens at path, replacing what a killed primary left there (the
// caller holds the name's lock, so nothing live can be there) unless told to
// keep it. The socket file gets mode 0600. Empty on failure.
enum class AtPath { replace,
                    keep };
UniqueFd listen_at(const std::string& path, AtPath existing = AtPath::replace);

// A connection to the primary listening at path, made by this user's
// process. A primary that holds its lock but has not bound its socket yet (or
// replaces a killed one's) is waited for a short while, never past deadline.
// Empty on failure, with the reason in why.
UniqueFd connect_to_primary(const std::string& path, const lk_reply::Deadline& deadline, std::string& why);

// Sends one record whole; empty on success, else why not.
std::string send_record(int fd, const std::string& record);

// Waits until deadline for the answer on a connection that sent a waiting
// request. The connection's end (the primary gone) is outcome -1 at once.
lk_reply::Answer await_answer(int fd, const lk_reply::Deadline& deadline);

}  // namespace lk_socket
