#include "OverlappedIo.h"

#include <algorithm>
#include <system_error>

namespace lk_pipe {

namespace {

DWORD milliseconds_until(const lk_time::Deadline& deadline) {
    if (!deadline) return INFINITE;
    // INFINITE is 0xFFFFFFFF: a long finite wait stays below it.
    return static_cast<DWORD>(deadline.remaining(std::chrono::milliseconds(INFINITE - 1)).count());
}

}  // namespace

OverlappedIo::OverlappedIo() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!event_) throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEvent");
}

OVERLAPPED* OverlappedIo::start() {
    overlapped_ = OVERLAPPED{};
    // No ResetEvent: the call that starts the operation resets the event
    // itself, and under Wine each event call is a round trip to its server.
    overlapped_.hEvent = event_.get();
    transferred = 0;
    error = ERROR_SUCCESS;
    return &overlapped_;
}

IoResult OverlappedIo::finish(HANDLE file, BOOL started_ok, HANDLE stop_event,
                              const lk_time::Deadline& deadline) {
    // Completed at once: the OVERLAPPED holds the outcome, no wait needed.
    if (started_ok) return completed(file);
    error = ::GetLastError();
    if (error == ERROR_MORE_DATA) return completed(file);
    if (error != ERROR_IO_PENDING) return IoResult::failed;
    const HANDLE events[2] = {event_.get(), stop_event};
    const DWORD count = stop_event != nullptr ? 2 : 1;
    switch (::WaitForMultipleObjects(count, events, FALSE, milliseconds_until(deadline))) {
    case WAIT_OBJECT_0:
        return completed(file);
    case WAIT_OBJECT_0 + 1:
        return cancel(file, IoResult::stopped);
    case WAIT_TIMEOUT:
        return cancel(file, IoResult::timed_out);
    default:
        error = ::GetLastError();
        return cancel(file, IoResult::failed);
    }
}

IoResult OverlappedIo::completed(HANDLE file) {
    if (::GetOverlappedResult(file, &overlapped_, &transferred, FALSE)) return IoResult::done;
    error = ::GetLastError();
    return error == ERROR_MORE_DATA ? IoResult::more_data : IoResult::failed;
}

// The system writes into the OVERLAPPED and the buffer until the operation
// has ended, so a cancelled one is waited for before they can go.
IoResult OverlappedIo::cancel(HANDLE file, IoResult why) {
    ::CancelIoEx(file, &overlapped_);
    DWORD ignored = 0;
    if (::GetOverlappedResult(file, &overlapped_, &ignored, TRUE)) {
        // It completed before the cancel reached it: the work is done.
        transferred = ignored;
        return IoResult::done;
    }
    return why;
}

}  // namespace lk_pipe
