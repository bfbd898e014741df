// Internal to Lonekeep, not API: a secondary's end of the pipe transport.
// It connects to the primary's pipe, makes sure the pipe belongs to its own
// user, writes one record and, when it waits, reads the answer from the same
// connection. A primary that dies breaks the pipe, which ends the wait at once.
#pragma once

#include <memory>
#include <string>

#include "Answer.h"
#include "Outcome.h"
#include "OverlappedIo.h"
#include "PrimaryLink.h"
#include "UniqueHandle.h"

namespace lk_pipe {

class PipeClient : public lk_send::PrimaryLink {
public:
    // Connects to the primary's pipe pipe_name, waiting up to a second for a
    // primary that is still starting and a while for a busy one, never past
    // deadline; or says why it could not. Raises std::system_error when no
    // event can be had.
    static lk_core::Outcome<std::unique_ptr<PipeClient>> connect(const std::wstring& pipe_name,
                                                                 const lk_reply::Deadline& deadline);

    // Writes one record; empty on success, else why not.
    std::string send(const std::string& record, const lk_reply::Deadline& deadline) override;
    // Reads the answer to the record sent; outcome -1 when the pipe broke
    // (the primary died or let go of the request) or the time ran out.
    lk_reply::Answer await_answer(const lk_reply::Deadline& deadline) override;
    // The connection, for a conversation over it once the record is sent.
    std::unique_ptr<lk_launch::Conversation> converse(const lk_reply::Deadline& deadline) override;

private:
    explicit PipeClient(UniqueHandle pipe) : pipe_(std::move(pipe)) {}

    UniqueHandle pipe_;
    // One event for the write and the read: each new one would cost a call
    // to the system (a round trip to the server under Wine).
    OverlappedIo io_;
};

}  // namespace lk_pipe
