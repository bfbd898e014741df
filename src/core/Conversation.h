// Internal to Lonekeep, not API: a conversation of whole messages both ways
// between a secondary and the primary, over the connection a transport keeps
// for one waiting request. A forwarded launch rides on it: its arguments go
// in, its output and exit status come back.
#pragma once

#include <optional>
#include <string>

#include "Answer.h"

namespace lk_launch {

// The largest message either side sends; longer texts go in several.
constexpr size_t kMaxMessageSize = 64 * 1024;

class Conversation {
public:
    virtual ~Conversation() = default;
    // Sends one message whole (at most kMaxMessageSize bytes), waiting while
    // the other side does not read. False once the other side is gone, the
    // conversation was hung up, or a release (or the caller's interrupt
    // check) ends waiting sends.
    virtual bool send(const std::string& message) = 0;
    // The next message, waiting until deadline. Empty when the other side
    // hung up, the time ran out, or waiting sends must end.
    virtual std::optional<std::string> receive(const lk_reply::Deadline& deadline) = 0;
    // From any thread: a send or receive under way returns, and the other
    // side sees the end.
    virtual void hang_up() noexcept = 0;
};

}  // namespace lk_launch
