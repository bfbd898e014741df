#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace lkwin {

namespace {

std::map<std::string, HelperRole>& helper_roles() {
    static std::map<std::string, HelperRole> roles;
    return roles;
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

}  // namespace

std::string unique_app_name(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "lk-win-" + tag + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

std::wstring self_path() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

std::wstring wide(const std::string& utf8) {
    std::wstring out;
    lk_utf8::decode(utf8, out);
    return out;
}

std::wstring windows_path(const std::string& unix_path) {
    std::wstring path = L"Z:" + wide(unix_path);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

namespace {

std::string environment_variable(const char* name) {
    char value[256];
    const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

}  // namespace

bool in_ci() { return environment_variable("CI") == "true"; }

bool has_display() { return !environment_variable("DISPLAY").empty(); }

std::string to_hex(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

LineReader::LineReader(HANDLE pipe) : pipe_(pipe), thread_(&LineReader::read_all, this) {}

LineReader::~LineReader() { thread_.join(); }

void LineReader::read_all() {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        partial_.append(buffer, got);
        size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            std::string line = partial_.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines_.push_back(std::move(line));
            partial_.erase(0, end + 1);
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial_.empty()) lines_.push_back(partial_);
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::string> LineReader::next(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return taken_ < lines_.size() || ended_; })) return std::nullopt;
    if (taken_ == lines_.size()) return std::nullopt;
    return lines_[taken_++];
}

std::optional<std::string> LineReader::until(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto line = next(std::max(left, 0ms));
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

std::vector<std::string> LineReader::all_until_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return ended_; });
    taken_ = lines_.size();
    return lines_;
}

Child::Child(const std::wstring& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra_env) {
    std::wstring command_line = quoted(program);
    for (const std::string& arg : args) command_line += L" " + quoted(wide(arg));
    Pipe input = make_pipe(true);
    Pipe output = make_pipe(false);
    Pipe errors = make_pipe(false);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.read.get();
    startup.hStdOutput = output.write.get();
    startup.hStdError = errors.write.get();
    std::wstring environment = environment_with(extra_env);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                          environment.data(), nullptr, &startup, &started)) {
        throw std::runtime_error("CreateProcess failed: " + std::to_string(::GetLastError()));
    }
    ::CloseHandle(started.hThread);
    process_ = UniqueHandle(started.hProcess);
    pid_ = started.dwProcessId;
    input_ = std::move(input.write);
    output_ = std::move(output.read);
    errors_ = std::move(errors.read);
    out_ = std::make_unique<LineReader>(output_.get());
    err_ = std::make_unique<LineReader>(errors_.get());
}

std::unique_ptr<Child> Child::helper(const std::string& role, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extra_env) {
    std::vector<std::string> all{"--helper=" + role};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Child>(self_path(), all, extra_env);
}

Child::~Child() {
    input_.reset();
    if (!wait(10s)) terminate();
    wait(kLongWait);
    // The readers end once the child and every process that inherited its
    // pipes (none: helpers start nothing) have closed them.
    out_.reset();
    err_.reset();
}

void Child::close_input() { input_.reset(); }

std::optional<DWORD> Child::wait(std::chrono::milliseconds limit) {
    if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    ::GetExitCodeProcess(process_.get(), &status);
    return status;
}

void Child::terminate() { ::TerminateProcess(process_.get(), 9); }

std::unique_ptr<Child> start_primary(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> args{name, "--hold"};
    args.insert(args.end(), options.begin(), options.end());
    auto primary = Child::helper("peer", args);
    EXPECT_EQ(primary->out().until("role "), "role primary");
    EXPECT_TRUE(primary->out().until("ready"));
    return primary;
}

void register_helper(const std::string& role, HelperRole body) { helper_roles()[role] = std::move(body); }

}  // namespace lkwin

// Runs a helper role when asked to, the tests otherwise.
int main(int argc, char** argv) {
    const std::string prefix = "--helper=";
    if (argc > 1 && std::strncmp(argv[1], prefix.c_str(), prefix.size()) == 0) {
        // Whatever a helper starts (Wine's desktop process, at its first
        // window) must not keep the test's pipes open after the helper ends.
        for (const DWORD stream : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            ::SetHandleInformation(::GetStdHandle(stream), HANDLE_FLAG_INHERIT, 0);
        }
        const std::string role = argv[1] + prefix.size();
        const auto& roles = lkwin::helper_roles();
        const auto found = roles.find(role);
        if (found == roles.end()) {
            std::fprintf(stderr, "no helper role '%s'\n", role.c_str());
            return 2;
        }
        return found->second(std::vector<std::string>(argv + 2, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
