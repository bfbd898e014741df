// The Windows tests' fixtures: unique names, child processes (this test
// binary started again in a helper role, libuv style, or another program)
// with their output read line by line, and waits with generous deadlines.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UniqueHandle.h"

namespace lkwin {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a loaded two-core machine runs every process under Wine.
constexpr auto kLongWait = 60s;

// A name no other test (or test run) uses: tag, pid and a counter.
std::string unique_app_name(const std::string& tag);

// The path of the running test binary.
std::wstring self_path();
// UTF-8 (the tests' own texts) as UTF-16.
std::wstring wide(const std::string& utf8);
// A path of the build machine ("/work/x.exe") as Wine sees it ("Z:\work\x.exe").
std::wstring windows_path(const std::string& unix_path);
// Bytes of UTF-8 as hex ("f09f9880"), and back: how tests pass text that
// the command line's code page could not carry.
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

// A test that needs a display (Wine's windows go to an X server): under
// CI=true, where the scripts start one, its absence fails the test.
#define LKWIN_REQUIRE_DISPLAY()                                              \
    do {                                                                     \
        if (!::lkwin::has_display()) {                                       \
            if (::lkwin::in_ci()) FAIL() << "no DISPLAY for Wine's windows"; \
            GTEST_SKIP() << "no DISPLAY for Wine's windows";                 \
        }                                                                    \
    } while (false)
bool in_ci();
bool has_display();

// Waits until condition holds or the deadline passes; returns the last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = kLongWait);

// Lines written to one of a child's output pipes, read by a thread of its own.
class LineReader {
public:
    explicit LineReader(HANDLE pipe);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line not taken yet; empty at the deadline or at the end.
    std::optional<std::string> next(std::chrono::milliseconds limit = kLongWait);
    // Takes lines until one starts with prefix; that line, or empty.
    std::optional<std::string> until(const std::string& prefix, std::chrono::milliseconds limit = kLongWait);
    // Every line read so far, taken or not, and whatever comes until the end.
    std::vector<std::string> all_until_end(std::chrono::milliseconds limit = kLongWait);

private:
    void read_all();

    HANDLE pipe_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    size_t taken_ = 0;
    bool ended_ = false;
    std::string partial_;
    std::thread thread_;
};

// A child process with its standard input, output and error on pipes.
// Killed and waited for when the object goes, whatever the test's outcome.
class Child {
public:
    // Runs program with args (each quoted as the C runtime splits them).
    Child(const std::wstring& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& extra_env = {});
    // This test binary in the role --helper=role, with args after it.
    static std::unique_ptr<Child> helper(const std::string& role, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& extra_env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    DWORD pid() const { return pid_; }
    LineReader& out() { return *out_; }
    LineReader& err() { return *err_; }
    // Closes the child's standard input: a holding peer then releases.
    void close_input();
    // The exit status, or empty when the child still runs at the deadline.
    std::optional<DWORD> wait(std::chrono::milliseconds limit = kLongWait);
    void terminate();

private:
    UniqueHandle process_;
    UniqueHandle input_;
    UniqueHandle output_;
    UniqueHandle errors_;
    DWORD pid_ = 0;
    std::unique_ptr<LineReader> out_;
    std::unique_ptr<LineReader> err_;
};

// A peer (peer.cpp) that holds NAME as primary with the given options, once
// it has said so and is ready; a test failure when it is not primary.
std::unique_ptr<Child> start_primary(const std::string& name, const std::vector<std::string>& options = {});

// The helper roles of a test binary: main() runs the one named by
// --helper=ROLE with the arguments after it and exits with its status.
using HelperRole = std::function<int(const std::vector<std::string>& args)>;
void register_helper(const std::string& role, HelperRole body);
struct HelperRegistration {
    HelperRegistration(const std::string& role, HelperRole body) { register_helper(role, std::move(body)); }
};

}  // namespace lkwin
