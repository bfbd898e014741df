#include "WindowsIPCWatcher.h"

#include <memory>
#include <optional>
#include <system_error>

#include "ObjectNames.h"
#include "PipeClient.h"
#include "PipeListener.h"
#include "PipeReplyRoute.h"
#include "Record.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;

// A client writes its record right after it connected; one that does not
// within this time is hung up on, so that it holds up nobody behind it.
constexpr auto kRecordTimeLimit = 2s;
// The pipe's name may be held a moment longer by a primary that is
// releasing, or taken by another user: start() returns after this long
// whatever the outcome, and the receiver keeps looking.
constexpr auto kClaimWait = 1s;
constexpr auto kClaimPoll = 100ms;
constexpr auto kPipeErrorPause = 250ms;
// A receiver in the middle of a record may be waiting for the watcher's
// lock, which an exit() in a callback holds: the release waits no longer.
constexpr DWORD kPipeCloseWaitMs = 2000;

UniqueHandle manual_reset_event(bool signalled) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, signalled ? TRUE : FALSE, nullptr));
    if (!event) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEvent");
    return event;
}

}  // namespace

WindowsIPCWatcher::WindowsIPCWatcher(const char* name)
    : IPCWatcher(name),
      pipe_name_(pipe_name_for(name)),
      stop_event_(manual_reset_event(false)),
      pipe_closed_(manual_reset_event(true)) {
    // Each request on a connection of its own: a waiting one's answer, or a
    // forwarded launch's conversation, comes back on it.
    sends_through([this](const lk_reply::Deadline& deadline, lk_send::Awaits) { return open_link(deadline); });
}

WindowsIPCWatcher::~WindowsIPCWatcher() { stop(); }

std::wstring WindowsIPCWatcher::pipe_name_for(const char* app_name) {
    if (app_name == nullptr) return std::wstring();
    try {
        return lk_win32::pipe_name(app_name);
    } catch (const std::system_error&) {
        return std::wstring();
    }
}

void WindowsIPCWatcher::wake_receiver() {
    ::SetEvent(stop_event_.get());
    ::WaitForSingleObject(pipe_closed_.get(), kPipeCloseWaitMs);
}

bool WindowsIPCWatcher::pause_receiver(std::chrono::milliseconds duration) {
    ::WaitForSingleObject(stop_event_.get(), static_cast<DWORD>(duration.count()));
    return is_receiving;
}

void WindowsIPCWatcher::process_messages() {
    // stop() clears is_receiving before it sets the event, so a stop that
    // came before this reset is seen by the loop below.
    ::ResetEvent(stop_event_.get());
    ::ResetEvent(pipe_closed_.get());
    struct ClosedOnReturn {
        HANDLE event;
        ~ClosedOnReturn() { ::SetEvent(event); }
    } closed_on_return{pipe_closed_.get()};
    if (pipe_name_.empty()) return;
    // Declared after the guard, so the pipe is closed before it says so.
    std::optional<lk_pipe::PipeListener> listener;
    try {
        listener.emplace(pipe_name_, stop_event_.get());
    } catch (const std::system_error&) {
        return;
    }
    if (!claim_pipe(*listener)) return;
    while (is_receiving) {
        UniqueHandle connection = listener->accept();
        if (connection) {
            handle_connection(*listener, std::move(connection));
        } else if (!pause_receiver(kPipeErrorPause)) {
            break;
        }
    }
}

bool WindowsIPCWatcher::claim_pipe(lk_pipe::PipeListener& listener) {
    const auto give_notice_at = std::chrono::steady_clock::now() + kClaimWait;
    while (is_receiving) {
        if (listener.open_first_instance()) {
            receiver_listening();
            return true;
        }
        if (std::chrono::steady_clock::now() >= give_notice_at) receiver_listening();
        if (!pause_receiver(kClaimPoll)) return false;
    }
    return false;
}

// A record that is garbled, too large or not UTF-8 is dropped alone: its
// connection closes, and the next client is served as usual.
void WindowsIPCWatcher::handle_connection(lk_pipe::PipeListener& listener, UniqueHandle connection) {
    const std::string record = listener.read_record(connection.get(), kMaxRecordSize, kRecordTimeLimit);
    if (record.empty()) return;
    queue_record(record.data(), record.size(),
                 [&connection](const lk_reply::ReplyToken&) -> std::unique_ptr<lk_reply::ReplyRoute> {
                     return std::make_unique<lk_pipe::PipeReplyRoute>(std::move(connection));
                 });
}

lk_core::Outcome<std::unique_ptr<lk_send::PrimaryLink>> WindowsIPCWatcher::open_link(
    const lk_reply::Deadline& deadline) const {
    if (pipe_name_.empty()) return lk_core::Failed{"no pipe name for this user"};
    lk_core::Outcome<std::unique_ptr<lk_pipe::PipeClient>> client = lk_pipe::PipeClient::connect(pipe_name_, deadline);
    if (!client) return lk_core::Failed{client.reason()};
    return std::unique_ptr<lk_send::PrimaryLink>(std::move(*client));
}
