// Shared fixtures for the C++ tests: unique names, cleanup of lock files and
// queues, child processes running the lk_peer helper and the reading of
// their output lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/msg.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "monotonic_clock.h"

namespace lktest {

using namespace std::chrono_literals;

// For the run_as arguments below: the child runs as the test's own user.
constexpr uid_t kSameUser = static_cast<uid_t>(-1);

// A name no other test (or test run) uses: tag, pid and a counter.
std::string unique_app_name(const std::string& tag);

// The lock file of the transport LONEKEEP_TRANSPORT names (System V when
// none): a TEST_P over transports looks at its own row's.
std::string lock_path(const std::string& name);
bool file_exists(const std::string& path);

// Queue id for the name's key, or -1 when no queue exists.
int queue_id_for(const std::string& name);

// Raw records, for tests that write to a queue behind the library's back.
// u32: a length field in host order. payload: H, handle, D, data.
// record_body: data_size followed by the payload, what msgrcv returns.
std::string u32(uint32_t value);
std::string payload(const std::string& handle, const std::string& data);
std::string record_body(const std::string& payload_bytes);
// One msgsnd of body (at most 16 KiB) without waiting; true on success.
bool send_raw(int queue, long mtype, const std::string& body);
msqid_ds stat_queue(int queue);
// Sends one request to name's primary the way a secondary's library does,
// through a watcher of its own, without LK_init.
void send_text(const std::string& name, const char* handle, const wchar_t* data);

// Removes the name's lock file and queue when the test ends, whatever the
// outcome, so no test leaves anything behind.
class AppCleanup {
public:
    explicit AppCleanup(std::string name) : name_(std::move(name)) {}
    ~AppCleanup();
    AppCleanup(const AppCleanup&) = delete;
    AppCleanup& operator=(const AppCleanup&) = delete;

private:
    std::string name_;
};

// Holds forked children back until open(), so that many processes can be
// released at the same moment. Each child waits on a pipe before it execs.
class StartGate {
public:
    StartGate();
    ~StartGate();
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // In a forked child: blocks until the parent opens the gate.
    void wait_in_child();
    // Releases every child waiting on the gate.
    void open();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// A child process with its stdout (and stdin) on pipes. Killed and reaped on
// destruction if still running.
class Child {
public:
    // Runs argv[0] with argv; before exec, optionally switches to uid/gid and
    // waits at a start gate.
    explicit Child(const std::vector<std::string>& argv, uid_t run_as = kSameUser,
                   StartGate* gate = nullptr);
    // Runs body in the forked child (no exec) and exits with its result. The
    // child keeps copies of the test's other descriptors while it runs, the
    // pipes of children started earlier included.
    explicit Child(const std::function<int()>& body, uid_t run_as = kSameUser);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for a stdout line starting with prefix; returns it, or "" on timeout.
    std::string wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout = 10s);
    // Waits until count stdout lines start with prefix; returns those read
    // by then (fewer on timeout).
    std::vector<std::string> wait_for_lines(const std::string& prefix, size_t count,
                                            std::chrono::milliseconds timeout = 10s);
    // Every stdout line read so far.
    const std::vector<std::string>& lines() const { return lines_; }
    std::vector<std::string> lines_starting_with(const std::string& prefix) const;
    // Writes text to the child's stdin; false when it could not.
    bool write_stdin(const std::string& text);
    // Closes the child's stdin (a held peer then releases and exits).
    void close_stdin();
    // Waits for exit; returns the exit status, or -1 on timeout or a signal.
    int wait_exit(std::chrono::milliseconds timeout = 10s);
    void kill_now(int signal);
    pid_t pid() const { return pid_; }

private:
    void spawn(uid_t run_as, const std::function<void()>& in_child);
    bool read_more(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stdin_fd_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    bool exited_ = false;
    int status_ = -1;
};

// A path another user can execute: the build tree may sit in a folder only
// its owner can enter (a home folder, a `mktemp -d` folder), so the lk_peer
// helper is replaced by a statically linked copy in a folder of mode 0755,
// made once per test process and removed when it ends. Other programs
// (system tools) are returned as they are.
std::string runnable_by_others(const std::string& program);
// A copy of program, which needs no library of the build tree, in that
// folder under the name as; program itself when it cannot be copied.
std::string copy_runnable_by_others(const std::string& program, const std::string& as);

// argv for the lk_peer helper: name followed by options.
std::vector<std::string> peer_args(const std::string& name, const std::vector<std::string>& options = {});

// Runs fn in a forked child under uid/gid; returns fn's result as the exit
// status (or -1 if the child failed otherwise).
int run_in_child_as(uid_t uid, const std::function<int()>& fn);

// What message callbacks received, as "handle data" lines in UTF-8. One
// log per test process, since callbacks are plain functions.
class RequestLog {
public:
    void add(const IPCMsgData* request);
    std::vector<std::string> snapshot();
    // Waits until at least n requests arrived; returns whether they did.
    bool wait_for_count(size_t n, std::chrono::milliseconds timeout = 10s);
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
                                     uid_t run_as = kSameUser);

// A test with an application name of its own, made from the test's name;
// the name's lock file and queue are removed when the test ends.
class AppTest : public testing::Test {
protected:
    AppTest();

    // An lk_peer primary for name with these options (its handles and
    // behaviour), once it is ready.
    std::unique_ptr<Child> start_primary(const std::vector<std::string>& options, uid_t run_as = kSameUser) {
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
    // Whether the primary's request channel for name is there.
    bool (*channel_exists)(const std::string& name);
    // Whether a request went into the channel and the primary has taken
    // every request out of it.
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
    std::unique_ptr<Child> start_primary(const std::vector<std::string>& options, uid_t user = kSameUser) {
        std::vector<std::string> args = options;
        args.push_back("--hold");
        return Base::start_primary(args, user);
    }

    std::unique_ptr<Child> start_waiting(const std::string& handle, const std::string& data, int timeout_ms,
                                         uid_t user = kSameUser) {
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

// The ids of this process's threads, and how often they gave up the
// processor to wait (each wake-up of an idle thread counts one), from /proc.
std::set<pid_t> threads_of_this_process();
long voluntary_switches(const std::set<pid_t>& tids);

// Names of the answer sockets that exist now ("lonekeep-answer-..."), as
// every user can read them in /proc/net/unix (there with a leading "@").
std::vector<std::string> answer_sockets();

// Waits until pred() holds or the timeout passes; returns pred().
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

}  // namespace lktest
