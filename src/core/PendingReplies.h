// Internal to Lonekeep, not API: the primary's side of answers. Which
// received requests have a secondary waiting, the request whose callback
// runs on this thread (for LK_reply and LK_defer_reply), and the tickets of
// answers deferred to later (LK_reply_to).
//
// A received request whose sender waits is known by an id drawn when it is
// queued, which the watcher keeps beside the request wherever it moves; a
// request nobody waits for has id kNobodyWaits and costs nothing here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ReplyRoute.h"

namespace lk_reply {

using RequestId = uint64_t;
constexpr RequestId kNobodyWaits = 0;

// Receiver: keeps the route to the secondary that waits for a request being
// queued; returns the request's id (kNobodyWaits for no route).
RequestId expect_reply(std::unique_ptr<ReplyRoute> route);

// Dispatcher: set around one callback call. While it lives, LK_reply and
// LK_defer_reply on this thread act on its request; when it ends, the
// waiting secondary gets "handled" with the text given, unless the answer
// was deferred. A callback left by an exception answers "gone".
class ReplyScope {
public:
    explicit ReplyScope(RequestId request);
    ~ReplyScope();
    ReplyScope(const ReplyScope&) = delete;
    ReplyScope& operator=(const ReplyScope&) = delete;

    // What the callback said so far about its answer.
    struct Context {
        std::unique_ptr<ReplyRoute> route;  // none: nobody waits (any more)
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
void reply_unhandled(RequestId request);
// The request waits behind a callback that runs long: its sender hears
// "handled" (no text) now, and its callback, when it runs, answers nobody.
void acknowledge_held(RequestId request);

// LK_reply: the text answers the request of the current scope; NULL: none.
void reply_in_current_scope(const wchar_t* text);
// LK_defer_reply: a ticket (> 0) for the current scope's answer, 0 outside one.
long defer_current_reply();
// Takes the route of the current scope's request for a conversation of its
// own (a forwarded launch): the scope's end answers nothing. None outside a
// scope or when nobody waits.
std::unique_ptr<ReplyRoute> take_current_route();

// LK_reply_to: answers a deferred request; unknown tickets are ignored.
void reply_to_ticket(long ticket, const wchar_t* text);

// LK_release: every secondary still waiting learns that the primary is gone.
void abandon_pending_replies();

}  // namespace lk_reply
