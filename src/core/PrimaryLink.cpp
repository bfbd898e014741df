/*
 * Carries one request to the primary over a link that the transport's opener supplies. A send that
 * waits opens the link, encodes the record with the token and mark that link gives, sends it, and
 * then reads the answer or takes the connection over as a conversation; a plain send stops after
 * sending. A standard exception thrown by any step becomes the send's failure value.
 */
#include "PrimaryLink.h"

#include <exception>

namespace lk_send {

namespace {

// The link for a request that waits, with its record already sent; none
// when the link or the send failed.
std::unique_ptr<PrimaryLink> link_with_record_sent(const LinkOpener& open, const IPCMsgData& msg,
                                                   const lk_reply::Deadline& deadline) {
    lk_core::Outcome<std::unique_ptr<PrimaryLink>> link = open(deadline, Awaits::answer);
    if (!link) return nullptr;
    PrimaryLink& opened = **link;
    const std::string record = lk_record::encode(msg, opened.answer_token(), opened.name_mark());
    // An empty string means sent; the reason in any other is dropped, as a waiting caller learns
    // only that nothing came.
    if (!opened.send(record, deadline).empty()) return nullptr;
    return std::move(*link);
}

}  // namespace

std::string send_reporting(const LinkOpener& open, const IPCMsgData& msg) {
    try {
        lk_core::Outcome<std::unique_ptr<PrimaryLink>> link = open(std::nullopt, Awaits::nothing);
        if (!link) return link.reason();
        PrimaryLink& opened = **link;
        return opened.send(lk_record::encode(msg, std::nullopt, opened.name_mark()), std::nullopt);
    } catch (const std::exception& error) {
        // A request over 7168 bytes, for instance, makes encode throw, and its message is the
        // reason returned.
        return error.what();
    }
}

lk_reply::Answer send_awaiting_answer(const LinkOpener& open, const IPCMsgData& msg,
                                      const lk_reply::Deadline& deadline) {
    try {
        const std::unique_ptr<PrimaryLink> link = link_with_record_sent(open, msg, deadline);
        return link ? link->await_answer(deadline) : lk_reply::Answer{};
    } catch (const std::exception&) {
        // As for a plain send; the caller learns only that no answer came.
        return lk_reply::Answer{};
    }
}

std::unique_ptr<lk_launch::Conversation> send_opening_conversation(const LinkOpener& open, const IPCMsgData& msg,
                                                                   const lk_reply::Deadline& deadline) {
    try {
        const std::unique_ptr<PrimaryLink> link = link_with_record_sent(open, msg, deadline);
        return link ? link->converse(deadline) : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace lk_send
