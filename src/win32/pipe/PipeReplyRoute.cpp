#include "PipeReplyRoute.h"

#include <chrono>
#include <exception>

#include "OverlappedIo.h"
#include "PipeConversation.h"

namespace lk_pipe {

namespace {

// The answer fits the pipe's buffer whole, so the write completes at once;
// the limit only guards against a system that thinks otherwise.
constexpr auto kWriteLimit = std::chrono::milliseconds(100);

}  // namespace

void PipeReplyRoute::deliver(lk_reply::AnswerKind kind, const std::string& utf8) noexcept {
    try {
        const std::string message = lk_reply::encode_answer(kind, utf8);
        OverlappedIo write_io;
        const BOOL started = ::WriteFile(connection_.get(), message.data(), static_cast<DWORD>(message.size()),
                                         nullptr, write_io.start());
        write_io.finish(connection_.get(), started, nullptr, Clock::now() + kWriteLimit);
    } catch (const std::exception&) {
        // No memory or no event: the secondary learns "gone" from the close.
    }
    // Closed without DisconnectNamedPipe, which would throw away the answer
    // before the secondary has read it.
    connection_.reset();
}

std::unique_ptr<lk_launch::Conversation> PipeReplyRoute::converse() noexcept {
    if (!connection_) return nullptr;
    try {
        return std::make_unique<PipeConversation>(std::move(connection_), PipeConversation::End::primary);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace lk_pipe
