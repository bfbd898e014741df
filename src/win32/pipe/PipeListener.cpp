#include "PipeListener.h"

#include <utility>
#include <vector>

namespace lk_pipe {

namespace {

// PIPE_REJECT_REMOTE_CLIENTS: requests come from this machine's processes
// only, whatever the security descriptor says.
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

}  // namespace

PipeListener::PipeListener(std::wstring pipe_name, HANDLE stop_event)
    : pipe_name_(std::move(pipe_name)), stop_event_(stop_event) {}

UniqueHandle PipeListener::create_instance(bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return UniqueHandle(::CreateNamedPipeW(pipe_name_.c_str(), open_mode, kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                           kPipeBufferSize, kPipeBufferSize, 0, security_.attributes()));
}

bool PipeListener::open_first_instance() {
    listening_ = create_instance(true);
    return static_cast<bool>(listening_);
}

UniqueHandle PipeListener::accept() {
    if (!listening_) listening_ = create_instance(false);
    if (!listening_) return UniqueHandle();
    const BOOL started = ::ConnectNamedPipe(listening_.get(), connect_io_.start());
    // A client that connected between CreateNamedPipe and ConnectNamedPipe
    // is connected already.
    IoResult result = IoResult::done;
    if (started || ::GetLastError() != ERROR_PIPE_CONNECTED) {
        result = connect_io_.finish(listening_.get(), started, stop_event_, std::nullopt);
    }
    if (result == IoResult::stopped) return UniqueHandle();
    // ERROR_NO_DATA: the client came, wrote and went already; what it wrote
    // is still there to read. Any other failure is the pipe's: the instance
    // goes, and the next call puts up a fresh one.
    const bool client_came = result == IoResult::done || connect_io_.error == ERROR_NO_DATA;
    UniqueHandle connection = std::move(listening_);
    if (!client_came) return UniqueHandle();
    listening_ = create_instance(false);
    return connection;
}

std::string PipeListener::read_record(HANDLE connection, size_t buffer_size, std::chrono::milliseconds time_limit) {
    std::vector<char> buffer(buffer_size);
    const BOOL started = ::ReadFile(connection, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                                    read_io_.start());
    const IoResult result = read_io_.finish(connection, started, stop_event_, Clock::now() + time_limit);
    if (result != IoResult::done) return std::string();
    return std::string(buffer.data(), read_io_.transferred);
}

}  // namespace lk_pipe
