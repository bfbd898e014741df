// Internal to Lonekeep, not API: the one send path of every transport. For
// each request a transport opens a link to its primary (a connection that
// carries the record and brings the answer back, or System V's queue and
// the socket its answer comes to); the steps around the link are the same
// on every transport and are here: the record encoded, sent, its answer
// waited for under the deadline or its connection handed over for a
// conversation, and every failure turned into the send's outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Answer.h"
#include "Conversation.h"
#include "Outcome.h"
#include "Record.h"
#include "common.h"

namespace lk_send {

class PrimaryLink {
public:
    virtual ~PrimaryLink() = default;
    // The token a waiting request's record carries: where its answer comes
    // to. Zeros where the link itself carries the answer back.
    virtual lk_reply::ReplyToken answer_token() const { return lk_reply::ReplyToken{}; }
    // The name mark the link's records carry (Record.h), if any.
    virtual std::optional<uint32_t> name_mark() const { return std::nullopt; }
    // Hands the record to the primary's channel, never past deadline. Empty
    // on success, else why not.
    virtual std::string send(const std::string& record, const lk_reply::Deadline& deadline) = 0;
    // The answer to the record sent, until deadline; outcome -1 when the
    // primary ended or let go of the request, or the time ran out.
    virtual lk_reply::Answer await_answer(const lk_reply::Deadline& deadline) = 0;
    // The connection the answer would come on, as a conversation, once the
    // primary holds it; empty when it did not take the request by deadline.
    virtual std::unique_ptr<lk_launch::Conversation> converse(const lk_reply::Deadline& deadline) = 0;
};

// What the sender waits for after the record: nothing, or an answer (or a
// conversation) that comes back over the link.
enum class Awaits { nothing,
                    answer };

// A transport's way to its primary for one request, looked for while the
// primary may be starting, never past deadline; or why there is none.
// It may throw: the sends below catch.
using LinkOpener =
    std::function<lk_core::Outcome<std::unique_ptr<PrimaryLink>>(const lk_reply::Deadline&, Awaits)>;

// IPCWatcher's send_and_report, SendMsgAndWait and open_conversation over
// the links open gives. Never throw: a fault inside a step is the reason
// it gives, outcome -1, or no conversation.
std::string send_reporting(const LinkOpener& open, const IPCMsgData& msg);
lk_reply::Answer send_awaiting_answer(const LinkOpener& open, const IPCMsgData& msg,
                                      const lk_reply::Deadline& deadline);
std::unique_ptr<lk_launch::Conversation> send_opening_conversation(const LinkOpener& open, const IPCMsgData& msg,
                                                                   const lk_reply::Deadline& deadline);

}  // namespace lk_send
