// Internal to Lonekeep, not API: the primary's end of the pipe transport.
// Message mode, one request per connection: the secondary connects, writes
// one record, and either hangs up or, when it waits, reads the answer from
// the same connection. A new instance listens as soon as a client has taken
// the last one, and connections are served in the order they came, so
// requests from one sender keep their order.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "OverlappedIo.h"
#include "PipeSecurity.h"
#include "UniqueHandle.h"

namespace lk_pipe {

// Room for the largest record and the largest answer, with a margin.
constexpr DWORD kPipeBufferSize = 8192;

class PipeListener {
public:
    // Raises std::system_error when no event or security descriptor can be had.
    PipeListener(std::wstring pipe_name, HANDLE stop_event);

    // Creates the first instance of the pipe, refusing the name when it has
    // instances already (FILE_FLAG_FIRST_PIPE_INSTANCE: another process,
    // perhaps another user's, holds it). False when it cannot be had now.
    bool open_first_instance();
    // Waits for the next client and returns its connection, with a new
    // instance already listening behind it. Empty when the stop event was
    // set or the pipe failed.
    UniqueHandle accept();
    // Reads the one record a client writes on connection, within time_limit
    // or until the stop event. Empty for a client that sends nothing in
    // time, hangs up, or sends more than buffer_size bytes.
    std::string read_record(HANDLE connection, size_t buffer_size, std::chrono::milliseconds time_limit);

private:
    UniqueHandle create_instance(bool first);

    std::wstring pipe_name_;
    HANDLE stop_event_;
    lk_win32::OwnerOnlySecurity security_;
    UniqueHandle listening_;
    OverlappedIo connect_io_;
    // Kept from one record to the next: each new event would be a call to
    // the system (a round trip to the server under Wine) before a request
    // reaches its callback.
    OverlappedIo read_io_;
};

}  // namespace lk_pipe
