// Internal to Lonekeep, not API: the primary's side of answers. Which
// received requests have a secondary waiting, the request whose callback
// runs on this thread (for LK_reply and LK_defer_reply), and the tickets of
// answers deferred to later (LK_reply_to).
//
// A received request is known by its handle array, which the request owns
// from its decoding to its release: the watcher's queues keep their plain
// IPCMsgData records, and requests sent without waiting cost one relaxed
// atomic load here.
#pragma once

#include <optional>
#include <string>

#include "ReplyChannel.h"
#include "common.h"

namespace lk_reply {

// Receiver: a secondary waits under token for the answer to request.
void expect_reply(const IPCMsgData& request, const ReplyToken& token);
// Receiver: nobody waits for request (sent without waiting).
void expect_no_reply(const IPCMsgData& request);

// Dispatcher: set around one callback call. While it lives, LK_reply and
// LK_defer_reply on this thread act on its request; when it ends, the
// waiting secondary gets "handled" with the text given, unless the answer
// was deferred. A callback left by an exception answers "gone".
class ReplyScope {
public:
    explicit ReplyScope(const IPCMsgData& request);
    ~ReplyScope();
    ReplyScope(const ReplyScope&) = delete;
    ReplyScope& operator=(const ReplyScope&) = delete;

    // What the callback said so far about its answer.
    struct Context {
        std::optional<ReplyToken> token;  // none: nobody waits (any more)
        bool has_text = false;
        std::string text;  // UTF-8
        long ticket = 0;
    };

private:
    Context context_;
    Context* previous_;
    int exceptions_at_start_;
};

// Dispatcher: request is dropped because no callback is registered for it.
void reply_unhandled(const IPCMsgData& request);

// LK_reply: the text answers the request of the current scope; NULL: none.
void reply_in_current_scope(const wchar_t* text);
// LK_defer_reply: a ticket (> 0) for the current scope's answer, 0 outside one.
long defer_current_reply();
// LK_reply_to: answers a deferred request; unknown tickets are ignored.
void reply_to_ticket(long ticket, const wchar_t* text);

// LK_release: every secondary still waiting learns that the primary is gone.
void abandon_pending_replies();

}  // namespace lk_reply
