#include "PipeConversation.h"

#include <windows.h>

#include <system_error>

#include "OverlappedIo.h"
#include "WaitingSends.h"

namespace lk_pipe {

PipeConversation::PipeConversation(UniqueHandle connection, End end)
    : connection_(std::move(connection)), end_(end), hung_up_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!hung_up_) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEvent");
}

// Waits for the other side to read, however long, until a hang-up: a write
// cancelled halfway would leave half a message in the pipe.
bool PipeConversation::send(const std::string& message) {
    try {
        OverlappedIo write_io;
        const BOOL started = ::WriteFile(connection_.get(), message.data(), static_cast<DWORD>(message.size()),
                                         nullptr, write_io.start());
        return write_io.finish(connection_.get(), started, hung_up_.get(), std::nullopt) == IoResult::done &&
               write_io.transferred == message.size();
    } catch (const std::system_error&) {
        return false;
    }
}

// Read in slices: a read cut short takes nothing, and between slices a
// release or the caller may end the wait.
std::optional<std::string> PipeConversation::receive(const lk_reply::Deadline& deadline) {
    try {
        std::string buffer(lk_launch::kMaxMessageSize + 1, '\0');
        OverlappedIo read_io;
        for (;;) {
            const BOOL started = ::ReadFile(connection_.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                            nullptr, read_io.start());
            const lk_reply::Deadline slice = Clock::now() + deadline.remaining(lk_reply::kWaitCheckInterval);
            const IoResult result = read_io.finish(connection_.get(), started, hung_up_.get(), slice);
            if (result == IoResult::done) {
                buffer.resize(read_io.transferred);
                return buffer;
            }
            if (result != IoResult::timed_out || lk_reply::expired(deadline) || lk_reply::waiting_send_must_end()) {
                return std::nullopt;
            }
        }
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void PipeConversation::hang_up() noexcept {
    ::SetEvent(hung_up_.get());
    if (end_ == End::primary) ::DisconnectNamedPipe(connection_.get());
}

}  // namespace lk_pipe
