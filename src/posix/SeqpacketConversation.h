// Internal to Lonekeep, not API: a conversation over a connected Unix
// socket of sequenced packets, where each message stays whole. The System V
// transport's answer sockets and the socket transport's request
// connections both carry launches this way.
#pragma once

#include <atomic>

#include "Conversation.h"
#include "UniqueFd.h"

class SeqpacketConversation : public lk_launch::Conversation {
public:
    // Takes the connection (which may be non-blocking).
    explicit SeqpacketConversation(UniqueFd connection) noexcept;

    bool send(const std::string& message) override;
    std::optional<std::string> receive(const lk_reply::Deadline& deadline) override;
    void hang_up() noexcept override;

private:
    // Waits for events on the connection until deadline, in slices, so that
    // a hang-up or the end of waiting sends is seen; false when it ended.
    bool wait_for(short events, const lk_reply::Deadline& deadline);

    UniqueFd connection_;
    std::atomic<bool> hung_up_{false};
};
