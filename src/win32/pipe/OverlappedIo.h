// Internal to Lonekeep, not API: one overlapped operation on a pipe, waited
// for with a time limit and a stop event. Both ends of the pipe transport
// wait this way, so that no read, write or connect can outlive the caller's
// deadline or keep a stopping receiver from ending.
#pragma once

#include <windows.h>

#include "Deadline.h"
#include "UniqueHandle.h"

namespace lk_pipe {

using lk_time::Clock;

enum class IoResult {
    done,       // completed; transferred holds the byte count
    more_data,  // a message larger than the buffer: the buffer holds its start
    stopped,    // the stop event was set first; the operation is cancelled
    timed_out,  // the time ran out first; the operation is cancelled
    failed,     // the operation failed; error holds why
};

// An OVERLAPPED with an event of its own, for one operation at a time.
class OverlappedIo {
public:
    // Raises std::system_error when no event can be created.
    OverlappedIo();
    OverlappedIo(const OverlappedIo&) = delete;
    OverlappedIo& operator=(const OverlappedIo&) = delete;

    // Fresh state for the next operation; pass the result to the call.
    OVERLAPPED* start();
    // Waits for the operation that started with start() and whose call
    // returned started_ok (its return value; GetLastError tells the rest).
    // No deadline: no time limit; stop_event null: none.
    IoResult finish(HANDLE file, BOOL started_ok, HANDLE stop_event, const lk_time::Deadline& deadline);

    DWORD transferred = 0;
    DWORD error = ERROR_SUCCESS;

private:
    IoResult cancel(HANDLE file, IoResult why);
    IoResult completed(HANDLE file);

    UniqueHandle event_;
    OVERLAPPED overlapped_{};
};

}  // namespace lk_pipe
