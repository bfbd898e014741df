// Internal to Lonekeep, not API: the way back from the primary to the one
// secondary that waits for the answer to a request. A transport's receiver
// makes one for each request whose sender waits and hands it to the watcher
// with the request; the answers bookkeeping (PendingReplies) keeps it under
// the request's id until the answer is known.
#pragma once

#include <memory>
#include <string>

#include "Answer.h"
#include "Conversation.h"

namespace lk_reply {

class ReplyRoute {
public:
    virtual ~ReplyRoute() = default;
    // Carries the answer; text counts only for handled_with_text. Called at
    // most once. Never blocks and never throws: a secondary that is gone,
    // full or not reading loses its answer, nobody else. A route destroyed
    // without delivering tells the secondary nothing more than that the
    // primary let go of the request (it learns "gone" or waits out its time,
    // as the transport can tell).
    virtual void deliver(AnswerKind kind, const std::string& utf8) noexcept = 0;
    // Instead of an answer: the route's connection as a conversation both
    // ways (a forwarded launch), or none where the transport has no such
    // connection. The route is spent either way.
    virtual std::unique_ptr<lk_launch::Conversation> converse() noexcept { return nullptr; }
};

}  // namespace lk_reply
