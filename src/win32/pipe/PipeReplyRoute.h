// Internal to Lonekeep, not API: the way back to a secondary that waits on
// the pipe. The answer goes over the connection the request came on; closing
// it without an answer breaks the secondary's pipe, which it reads as "gone".
#pragma once

#include "ReplyRoute.h"
#include "UniqueHandle.h"

namespace lk_pipe {

class PipeReplyRoute : public lk_reply::ReplyRoute {
public:
    explicit PipeReplyRoute(UniqueHandle connection) : connection_(std::move(connection)) {}
    void deliver(lk_reply::AnswerKind kind, const std::string& utf8) noexcept override;
    std::unique_ptr<lk_launch::Conversation> converse() noexcept override;

private:
    UniqueHandle connection_;
};

}  // namespace lk_pipe
