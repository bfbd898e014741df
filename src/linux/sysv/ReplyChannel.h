// Internal to Lonekeep, not API: how one answer travels from the primary to
// the one secondary that waits for it. The waiting secondary listens on a
// Unix socket of its own in the abstract namespace (the kernel removes it
// with the process, so a killed secondary leaves nothing behind); its name
// is a random token that rides along in the request. The primary connects
// as soon as it has received the request, after checking that the listener
// belongs to its own user, and keeps the connection until it writes the
// answer: a secondary that holds a connection sees the primary's death as
// the connection's end. Primaries of older builds connect only to answer;
// the secondary understands them too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Answer.h"
#include "Record.h"
#include "ReplyRoute.h"
#include "UniqueFd.h"

namespace lk_sysv {

// Primary side: the route to the secondary listening under token. Connects
// at construction and never throws; it blocks only at delivery, and only
// for a short while, when the secondary's backlog was full (another user
// can fill it): a secondary that is gone or not reading loses its answer,
// nobody else.
class SocketReplyRoute : public lk_reply::ReplyRoute {
public:
    explicit SocketReplyRoute(const lk_reply::ReplyToken& token) noexcept;
    void deliver(lk_reply::AnswerKind kind, const std::string& utf8) noexcept override;
    std::unique_ptr<lk_launch::Conversation> converse() noexcept override;

private:
    // A connection to the listener, or none when it is gone, not this
    // user's, or its backlog is full (backlog_full then says so).
    static UniqueFd connect_to(const lk_reply::ReplyToken& token, bool& backlog_full) noexcept;
    // connect_to, tried again for a little while as long as the backlog is full.
    static UniqueFd connect_patiently(const lk_reply::ReplyToken& token) noexcept;

    lk_reply::ReplyToken token_;
    UniqueFd connection_;
};

// Secondary side: the socket an answer comes to, listening from construction
// to destruction under a fresh token. Throws std::system_error when no
// socket can be had.
class AnswerListener {
public:
    AnswerListener();
    AnswerListener(const AnswerListener&) = delete;
    AnswerListener& operator=(const AnswerListener&) = delete;

    const lk_reply::ReplyToken& token() const { return token_; }

    // Waits until deadline for the answer from a process of this user. Once
    // the primary has connected, its hang-up without an answer ends the wait
    // at once; before that, request_lost() (asked every 50 ms at most) says
    // when the request can no longer be answered.
    lk_reply::Answer wait(const lk_reply::Deadline& deadline, const std::function<bool()>& request_lost);
    // Waits as wait does, but only until the primary connects, and hands the
    // connection over unread (a forwarded launch); empty when it did not
    // connect in time or the request was lost.
    UniqueFd wait_for_primary(const lk_reply::Deadline& deadline, const std::function<bool()>& request_lost);

private:
    // Takes the connections waiting on the listener; those of other users
    // are hung up on.
    void accept_connections();
    // The answer on the primary's connection, if it wrote one or hung up.
    std::optional<lk_reply::Answer> read_answer();

    UniqueFd listener_;
    lk_reply::ReplyToken token_{};
    UniqueFd primary_;
};

}  // namespace lk_sysv
