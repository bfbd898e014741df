#include "PipeClient.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "OverlappedIo.h"
#include "PipeConversation.h"
#include "PipeSecurity.h"
#include "WaitingSends.h"

namespace lk_pipe {

namespace {

using namespace std::chrono_literals;

// A secondary can win the race for the mutex's verdict before the new
// primary's receiver has created the pipe: it looks again for this long.
constexpr auto kPrimaryStartWait = 1s;
constexpr auto kPrimaryStartPoll = 20ms;
// The primary's receiver puts a new instance up right after each connect;
// only a burst of secondaries finds every instance taken, and briefly.
constexpr auto kBusyWait = 5s;
constexpr auto kBusyPoll = 100ms;
// A record fits the pipe's buffer whole, so a write completes at once.
constexpr auto kWriteLimit = 1s;

Clock::time_point earlier(Clock::time_point limit, const lk_reply::Deadline& deadline) {
    return deadline ? std::min(limit, *deadline) : limit;
}

DWORD milliseconds_between(Clock::time_point now, Clock::time_point until, std::chrono::milliseconds cap) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return static_cast<DWORD>(std::clamp(left, 1ms, cap).count());
}

std::string error_text(const char* what, DWORD error) { return std::string(what) + " (error " + std::to_string(error) + ")"; }

lk_core::Outcome<UniqueHandle> open_pipe(const std::wstring& pipe_name, const lk_reply::Deadline& deadline) {
    const auto start = Clock::now();
    const auto appear_until = earlier(start + kPrimaryStartWait, deadline);
    const auto busy_until = earlier(start + kBusyWait, deadline);
    for (;;) {
        // SECURITY_IDENTIFICATION: the server may learn who we are, but not
        // act as us.
        UniqueHandle pipe(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                        nullptr));
        if (pipe) return pipe;
        const DWORD error = ::GetLastError();
        const auto now = Clock::now();
        if (error == ERROR_FILE_NOT_FOUND && now < appear_until) {
            std::this_thread::sleep_for(std::min<Clock::duration>(kPrimaryStartPoll, appear_until - now));
        } else if (error == ERROR_PIPE_BUSY && now < busy_until) {
            ::WaitNamedPipeW(pipe_name.c_str(), milliseconds_between(now, busy_until, kBusyPoll));
        } else {
            return lk_core::Failed{error == ERROR_FILE_NOT_FOUND ? "the primary instance has no pipe"
                                   : error == ERROR_PIPE_BUSY    ? "the primary instance's pipe stayed busy"
                                                                 : error_text("the pipe cannot be opened", error)};
        }
    }
}

// Another user may have created the pipe's name first to read what this
// user's secondaries send: the pipe must be this user's own. Empty when it
// is, else why not.
std::string check_server(HANDLE pipe) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        return error_text("the pipe refused message mode", ::GetLastError());
    }
    if (!lk_win32::is_owned_by_this_user(pipe)) return "the pipe is not this user's";
    return std::string();
}

}  // namespace

lk_core::Outcome<std::unique_ptr<PipeClient>> PipeClient::connect(const std::wstring& pipe_name,
                                                                  const lk_reply::Deadline& deadline) {
    lk_core::Outcome<UniqueHandle> pipe = open_pipe(pipe_name, deadline);
    if (!pipe) return lk_core::Failed{pipe.reason()};
    const std::string refused = check_server(pipe->get());
    if (!refused.empty()) return lk_core::Failed{refused};
    return std::unique_ptr<PipeClient>(new PipeClient(std::move(*pipe)));
}

std::string PipeClient::send(const std::string& record, const lk_reply::Deadline& deadline) {
    const BOOL started =
        ::WriteFile(pipe_.get(), record.data(), static_cast<DWORD>(record.size()), nullptr, io_.start());
    const IoResult result = io_.finish(pipe_.get(), started, nullptr, earlier(Clock::now() + kWriteLimit, deadline));
    if (result == IoResult::done && io_.transferred == record.size()) return std::string();
    return result == IoResult::timed_out ? "the pipe did not take the request in time"
                                         : error_text("the pipe refused the request", io_.error);
}

// Read in slices: between them a release or the caller may end the wait. A
// read cut short takes nothing: the answer stays in the pipe for the next.
lk_reply::Answer PipeClient::await_answer(const lk_reply::Deadline& deadline) {
    std::string message(1 + lk_reply::kMaxAnswerSize, '\0');
    for (;;) {
        const BOOL started =
            ::ReadFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), nullptr, io_.start());
        const auto slice_end = earlier(Clock::now() + lk_reply::kWaitCheckInterval, deadline);
        const IoResult result = io_.finish(pipe_.get(), started, nullptr, slice_end);
        if (result == IoResult::done) {
            return lk_reply::decode_answer(reinterpret_cast<const unsigned char*>(message.data()), io_.transferred);
        }
        if (result != IoResult::timed_out || lk_reply::expired(deadline) || lk_reply::waiting_send_must_end()) {
            return lk_reply::Answer{};
        }
    }
}

std::unique_ptr<lk_launch::Conversation> PipeClient::converse(const lk_reply::Deadline&) {
    return std::make_unique<PipeConversation>(std::move(pipe_), PipeConversation::End::secondary);
}

}  // namespace lk_pipe
