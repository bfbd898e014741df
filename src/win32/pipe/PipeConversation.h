// Internal to Lonekeep, not API: a conversation over one connection of the
// message-mode pipe, where each message stays whole. The primary's end is
// the connection a waiting request came on; the secondary's is its client
// handle.
#pragma once

#include "Conversation.h"
#include "UniqueHandle.h"

namespace lk_pipe {

class PipeConversation : public lk_launch::Conversation {
public:
    enum class End { primary,
                     secondary };
    // Takes the connection. Raises std::system_error when no event can be had.
    PipeConversation(UniqueHandle connection, End end);

    bool send(const std::string& message) override;
    std::optional<std::string> receive(const lk_reply::Deadline& deadline) override;
    // Ends the operations under way; the primary's end also disconnects,
    // which the secondary reads as the end.
    void hang_up() noexcept override;

private:
    UniqueHandle connection_;
    End end_;
    // Set by hang_up: every wait below ends on it.
    UniqueHandle hung_up_;
};

}  // namespace lk_pipe
