// The Windows half of the shared fixtures: processes made by CreateProcess
// with their output on pipes that a thread of their own reads, start gates
// that hold processes suspended, the environment, and the probes of the
// pipe transport. Paths of the build machine ("/work/x.exe") are run as
// Wine sees them ("Z:\work\x.exe").
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ObjectNames.h"
#include "UniqueHandle.h"
#include "child_process.h"
#include "test_helpers.h"
#include "utf8.h"

namespace lktest {

// Each process is created suspended; open() resumes their first threads.
struct StartGate::Held {
    std::vector<UniqueHandle> threads;
};

namespace {

std::wstring wide(const std::string& utf8) {
    std::wstring out;
    lk_utf8::decode(utf8, out);
    return out;
}

// A path of the build machine as Wine sees it; other arguments as they are.
std::wstring program_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return wide(path);
    std::wstring out = L"Z:" + wide(path);
    for (wchar_t& c : out) {
        if (c == L'/') c = L'\\';
    }
    return out;
}

// Quoted as CommandLineToArgvW and the C runtime split it again.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// The parent's environment with extra variables set; a block for CreateProcessW.
std::wstring environment_with(const std::map<std::string, std::string>& extra) {
    std::map<std::wstring, std::wstring> variables;
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* at = block; *at != L'\0'; at += std::wcslen(at) + 1) {
        const std::wstring entry = at;
        const size_t equals = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        if (equals != std::wstring::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    ::FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : extra) variables[wide(name)] = wide(value);
    std::wstring out;
    for (const auto& [name, value] : variables) out += name + L"=" + value + L'\0';
    return out + L'\0';
}

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

// One end stays with the child (inherited), the other with the test.
Pipe make_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
    ::SetHandleInformation(child_reads ? pipe.write.get() : pipe.read.get(), HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

// The lines written to a child's output pipe, read by a thread of its own
// so that a child never blocks on a full pipe.
class LineReader {
public:
    explicit LineReader(HANDLE pipe) : pipe_(pipe), thread_(&LineReader::read_all, this) {}
    ~LineReader() { thread_.join(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Moves the lines read since the last call into lines, waiting up to
    // timeout for one; false when none came.
    bool take(std::vector<std::string>& lines, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return !unread_.empty() || ended_; });
        if (unread_.empty()) return false;
        for (std::string& line : unread_) lines.push_back(std::move(line));
        unread_.clear();
        return true;
    }

    bool ended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_ && unread_.empty();
    }

private:
    void read_all() {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            partial_.append(buffer, got);
            for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
                unread_.push_back(without_carriage_return(partial_.substr(0, end)));
                partial_.erase(0, end + 1);
            }
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    HANDLE pipe_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> unread_;
    std::string partial_;
    bool ended_ = false;
    std::thread thread_;
};

class WindowsProcess : public Child::Process {
public:
    WindowsProcess(const std::vector<std::string>& argv, const Spawn& how) {
        if (how.run_as != kSameUser) throw std::invalid_argument("Windows children run as the test's user");
        const std::wstring program = program_path(argv.at(0));
        std::wstring command_line = quoted(program);
        for (size_t i = 1; i < argv.size(); ++i) command_line += L" " + quoted(wide(argv[i]));
        Pipe input = make_pipe(true);
        Pipe output = make_pipe(false);
        Pipe errors;
        if (how.stderr_to == Spawn::Stderr::apart) errors = make_pipe(false);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input.read.get();
        startup.hStdOutput = output.write.get();
        startup.hStdError = how.stderr_to == Spawn::Stderr::join    ? output.write.get()
                            : how.stderr_to == Spawn::Stderr::apart ? errors.write.get()
                                                                    : ::GetStdHandle(STD_ERROR_HANDLE);
        std::wstring environment = environment_with(how.env);
        const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (how.gate != nullptr ? CREATE_SUSPENDED : 0);
        PROCESS_INFORMATION started{};
        if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                              environment.data(), nullptr, &startup, &started)) {
            throw std::runtime_error("CreateProcess failed: " + std::to_string(::GetLastError()));
        }
        UniqueHandle thread(started.hThread);
        process_ = UniqueHandle(started.hProcess);
        pid_ = started.dwProcessId;
        if (how.gate != nullptr) how.gate->held().threads.push_back(std::move(thread));
        input_ = std::move(input.write);
        output_ = std::move(output.read);
        errors_ = std::move(errors.read);
        reader_ = std::make_unique<LineReader>(output_.get());
        if (errors_) error_reader_ = std::make_unique<LineReader>(errors_.get());
    }

    ~WindowsProcess() override {
        // The readers end once the child and every process that inherited
        // its pipes have closed them.
        input_.reset();
        reader_.reset();
        error_reader_.reset();
    }

    bool read_lines(std::vector<std::string>& lines, std::vector<std::string>& error_lines,
                    std::chrono::milliseconds timeout) override {
        if (!error_reader_) return reader_->take(lines, timeout);
        // Both pipes, each in turn: what the child writes to either ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const bool read = reader_->take(lines, 0ms) | error_reader_->take(error_lines, 0ms);
            if (read || output_ended() || std::chrono::steady_clock::now() >= deadline) return read;
            std::this_thread::sleep_for(5ms);
        }
    }

    bool output_ended() const override { return reader_->ended() && (!error_reader_ || error_reader_->ended()); }

    bool write_stdin(const std::string& text) override {
        DWORD written = 0;
        return input_ && ::WriteFile(input_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size();
    }

    void close_stdin() override { input_.reset(); }

    std::optional<int> exit_status(std::chrono::milliseconds timeout) override {
        if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD status = 0;
        ::GetExitCodeProcess(process_.get(), &status);
        return static_cast<int>(status);
    }

    void kill() override { ::TerminateProcess(process_.get(), kKilledStatus); }

    ProcessId pid() const override { return pid_; }

private:
    UniqueHandle process_;
    UniqueHandle input_;
    UniqueHandle output_;
    UniqueHandle errors_;
    DWORD pid_ = 0;
    std::unique_ptr<LineReader> reader_;
    std::unique_ptr<LineReader> error_reader_;
};

// Whether the pipe of name's primary is there: busy or free, it answers.
bool pipe_exists(const std::string& name) {
    const std::wstring pipe = lk_win32::pipe_name(name);
    return ::WaitNamedPipeW(pipe.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Whether the mutex that elects name's primary is there: it ends with the
// last process that holds it.
bool mutex_exists(const std::string& name) {
    UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, lk_win32::mutex_name(name).c_str()));
    return static_cast<bool>(mutex);
}

}  // namespace

bool file_exists(const std::string& path) { return ::GetFileAttributesW(program_path(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

void set_env(const char* name, const char* value) {
    // The C runtime's copy (getenv) and the process's (the children's).
    ::_putenv_s(name, value != nullptr ? value : "");
    ::SetEnvironmentVariableA(name, value);
}

const std::vector<TransportCase>& platform_test_probes() {
    static const std::vector<TransportCase> probes = {
        {"win32", mutex_exists, pipe_exists, nullptr},
    };
    return probes;
}

StartGate::StartGate() : held_(std::make_unique<Held>()) {}

StartGate::~StartGate() { open(); }

void StartGate::open() {
    for (UniqueHandle& thread : held_->threads) ::ResumeThread(thread.get());
    held_->threads.clear();
}

std::unique_ptr<Child::Process> start_process(const std::vector<std::string>& argv, const Spawn& how) {
    return std::make_unique<WindowsProcess>(argv, how);
}

}  // namespace lktest
