// Shared fixtures for the C++ behaviour tests, on every platform: unique
// names, cleanup of what an instance leaves behind, child processes running
// the lk_peer helper (or any program) and the reading of their output
// lines, and the transports a behaviour test runs over. What only POSIX
// systems have (forked bodies, other users, System V records) is in
// posix_test_helpers.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"

namespace lktest {

using namespace std::chrono_literals;

// A process's id and a user's id, as the platform counts them. Windows has
// no user to switch to: there a child always runs as the test's user.
#ifdef _WIN32
using ProcessId = unsigned long;
using UserId = unsigned int;
#else
using ProcessId = pid_t;
using UserId = uid_t;
#endif

// For the run_as arguments below: the child runs as the test's own user.
constexpr UserId kSameUser = static_cast<UserId>(-1);

// How long a child's line or exit is waited for unless a test says: longer
// under Wine, where every process starts slower on a loaded machine.
#ifdef _WIN32
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);
#else
constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(10);
#endif

// A name no other test (or test run) uses: tag, pid and a counter.
std::string unique_app_name(const std::string& tag);

// Where the lock of the transport LONEKEEP_TRANSPORT names lives (a path,
// an object's name): a TEST_P over transports looks at its own row's.
std::string lock_path(const std::string& name);
bool file_exists(const std::string& path);

// Raw record bytes, for tests that write behind the library's back.
// u32: a length field in host order. payload: H, handle, D, data.
// record_body: data_size followed by the payload.
std::string u32(uint32_t value);
std::string payload(const std::string& handle, const std::string& data);
std::string record_body(const std::string& payload_bytes);

// Removes what the instances of name left behind, under every transport,
// when the test ends, whatever the outcome.
class AppCleanup {
public:
    explicit AppCleanup(std::string name) : name_(std::move(name)) {}
    ~AppCleanup();
    AppCleanup(const AppCleanup&) = delete;
    AppCleanup& operator=(const AppCleanup&) = delete;

private:
    std::string name_;
};

// Holds children back until open(), so that many processes can be released
// at the same moment: on POSIX each forked child waits on a pipe before it
// execs, on Windows each process is created suspended.
class StartGate {
public:
    StartGate();
    ~StartGate();
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // Releases every child waiting on the gate.
    void open();

    // The platform's own state (test_helpers_posix.cpp, test_helpers_win32.cpp).
    struct Held;
    Held& held() { return *held_; }

private:
    std::unique_ptr<Held> held_;
};

// How a Child starts, beyond its argv.
struct Spawn {
    // The user it runs as (POSIX only).
    UserId run_as = kSameUser;
    // A gate it waits at before it runs, or none.
    StartGate* gate = nullptr;
    // Where its stderr goes: the test's own (its log), its stdout's pipe
    // (lines() then shows both in order), or a pipe of its own (error_lines()).
    enum class Stderr {
        inherit,
        join,
        apart,
    };
    Stderr stderr_to = Stderr::inherit;
    // Variables set in its environment on top of the test's.
    std::map<std::string, std::string> env;
};

// The exit status kill_now gives on Windows, where no signal ends a process.
constexpr int kKilledStatus = 9;

// A child process with its stdout (and stdin) on pipes. Killed and reaped on
// destruction if still running.
class Child {
public:
    // Runs argv[0] (a path of the build machine) with argv.
    explicit Child(const std::vector<std::string>& argv, UserId run_as = kSameUser, StartGate* gate = nullptr);
    Child(const std::vector<std::string>& argv, const Spawn& how);
    virtual ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for a stdout line starting with prefix; returns it, or "" on timeout.
    std::string wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout = kPatience);
    // Waits until count stdout lines start with prefix; returns those read
    // by then (fewer on timeout).
    std::vector<std::string> wait_for_lines(const std::string& prefix, size_t count,
                                            std::chrono::milliseconds timeout = kPatience);
    // Every stdout line read so far.
    const std::vector<std::string>& lines() const { return lines_; }
    // Every stderr line read so far, when it goes apart (Spawn::Stderr::apart).
    const std::vector<std::string>& error_lines() const { return error_lines_; }
    std::vector<std::string> lines_starting_with(const std::string& prefix) const;
    // Writes text to the child's stdin; false when it could not.
    bool write_stdin(const std::string& text);
    // Closes the child's stdin (a held peer then releases and exits).
    void close_stdin();
    // Waits for exit; returns the exit status, or -1 on timeout or (POSIX)
    // a signal.
    int wait_exit(std::chrono::milliseconds timeout = kPatience);
    // Ends the child at once (SIGKILL; TerminateProcess with kKilledStatus)
    // and waits for it.
    void kill_now();
    ProcessId pid() const;

    // The platform's process (test_helpers_posix.cpp, test_helpers_win32.cpp).
    class Process;

protected:
    explicit Child(std::unique_ptr<Process> process);
    Process& process() { return *process_; }

private:
    // Reads what came within timeout into lines_; false when nothing did.
    bool read_more(std::chrono::milliseconds timeout);

    std::unique_ptr<Process> process_;
    std::vector<std::string> lines_;
    std::vector<std::string> error_lines_;
};

// argv for the lk_peer helper: name followed by options.
std::vector<std::string> peer_args(const std::string& name, const std::vector<std::string>& options = {});

// What message callbacks received, as "handle data" lines in UTF-8. One
// log per test process, since callbacks are plain functions.
class RequestLog {
public:
    void add(const IPCMsgData* request);
    std::vector<std::string> snapshot();
    // Waits until at least n requests arrived; returns whether they did.
    bool wait_for_count(size_t n, std::chrono::milliseconds timeout = kPatience);
    void clear();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

RequestLog& request_log();
// An IPCMsgCallback that appends to request_log().
void log_request(const IPCMsgData* request);

// Expects child, an lk_peer, to report itself the primary and then ready.
void expect_ready_primary(Child& child);

// An lk_peer for name run with options (as run_as), once it has reported
// itself the primary and ready.
std::unique_ptr<Child> start_primary(const std::string& name, const std::vector<std::string>& options,
                                     UserId run_as = kSameUser);

// A test with an application name of its own, made from the test's name;
// what its instances leave behind is removed when the test ends.
class AppTest : public testing::Test {
protected:
    AppTest();

    // An lk_peer primary for name with these options (its handles and
    // behaviour), once it is ready.
    std::unique_ptr<Child> start_primary(const std::vector<std::string>& options, UserId run_as = kSameUser) {
        return lktest::start_primary(name, options, run_as);
    }

    std::string name;
    AppCleanup cleanup;
};

// One transport the behaviour tests run over, and what a test may look at
// in it without knowing how it works. kind is the LONEKEEP_TRANSPORT value
// that chooses it, in this process and in every peer it starts.
struct TransportCase {
    const char* kind;
    // Whether the lock that elects name's primary is there.
    bool (*lock_exists)(const std::string& name);
    // Whether the primary's request channel for name is there.
    bool (*channel_exists)(const std::string& name);
    // Whether a request went into the channel and the primary has taken
    // every request out of it; null where the transport cannot tell from
    // outside (the pipe: what a server instance holds is its own).
    bool (*requests_taken)(const std::string& name);
};

// Every transport of this platform: the rows the behaviour tests run over.
const std::vector<TransportCase>& transports();

// A test over one transport (TEST_P): an AppTest that sets
// LONEKEEP_TRANSPORT for its run; instantiate it with
// LK_TESTS_OVER_TRANSPORTS(Fixture).
class TransportAppTest : public AppTest, public testing::WithParamInterface<TransportCase> {
protected:
    TransportAppTest();
    ~TransportAppTest() override;

    bool lock_exists() const { return GetParam().lock_exists(name); }
    bool channel_exists() const { return GetParam().channel_exists(name); }
    bool requests_taken() const { return GetParam().requests_taken(name); }
};

std::string transport_case_name(const testing::TestParamInfo<TransportCase>& info);

#define LK_TESTS_OVER_TRANSPORTS(Fixture) \
    INSTANTIATE_TEST_SUITE_P(Over, Fixture, testing::ValuesIn(lktest::transports()), lktest::transport_case_name)

// The peers of the answer tests, for a fixture derived from AppTest (or
// TransportAppTest): a primary that holds until its stdin closes, and a
// secondary that sends one request and waits for its answer.
template <typename Base>
class AnswerPeers : public Base {
protected:
    std::unique_ptr<Child> start_primary(const std::vector<std::string>& options, UserId user = kSameUser) {
        std::vector<std::string> args = options;
        args.push_back("--hold");
        return Base::start_primary(args, user);
    }

    std::unique_ptr<Child> start_waiting(const std::string& handle, const std::string& data, int timeout_ms,
                                         UserId user = kSameUser) {
        return std::make_unique<Child>(
            peer_args(this->name, {"--wait", handle, data, std::to_string(timeout_ms)}), user);
    }
};

// One lk_peer output line read as the space-separated fields after its
// prefix: "sent s0 12 9876" read after "sent " has the fields "s0", "12"
// and "9876". Only lines whose fields hold no spaces are read this way.
class PeerLine {
public:
    PeerLine(const std::string& line, const std::string& prefix);
    // The field at index, or "" past the last one.
    std::string text(size_t index) const;
    // The field at index as a number; throws std::invalid_argument when it
    // is none.
    long long number(size_t index) const { return std::stoll(text(index)); }

private:
    std::vector<std::string> fields_;
};

// Waits until pred() holds or the timeout passes; returns pred().
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

// Sets (or, with nullptr, unsets) a variable of this process's environment,
// which the children it starts inherit.
void set_env(const char* name, const char* value);

}  // namespace lktest
