// The fixtures every platform shares; the child processes and transport
// probes are the platform's own (child_process.h).
#include "test_helpers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "Transport.h"
#include "child_process.h"
#include "utils.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace lktest {

// The pid keeps apart test processes that run at the same time, the atomic counter keeps apart
// calls within one process: the first call with the tag "ignored" in process 4242 gives
// "lk-test-ignored-4242-0".
std::string unique_app_name(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "lk-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string lock_path(const std::string& name) { return chosen_transport_row(name.c_str()).lock_place(name); }

// The explicit length of 4 matters: small values contain zero bytes, which would otherwise end the
// string early.
std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// Sizes count bytes, not characters. Handle "open" with data "x" gives 4 + 4 + 4 + 1 = 13 bytes,
// and record_body puts the number 13 in front of them, 17 bytes in all.
std::string payload(const std::string& handle, const std::string& data) {
    return u32(static_cast<uint32_t>(handle.size())) + handle + u32(static_cast<uint32_t>(data.size())) + data;
}

std::string record_body(const std::string& payload_bytes) {
    return u32(static_cast<uint32_t>(payload_bytes.size())) + payload_bytes;
}

// Goes through the whole table instead of the chosen row, because ~TransportAppTest has already
// unset LONEKEEP_TRANSPORT when this member of AppTest is destroyed.
AppCleanup::~AppCleanup() {
    for (const TransportRow& row : transport_table()) row.remove_leftovers(name_);
}

namespace {

// Pairs a row with its probes by kind. A row without probes ends the whole test program, so a
// transport added to the table cannot be left out of the tests unnoticed.
TransportCase case_for(const TransportRow& row) {
    for (const TransportCase& probes : platform_test_probes()) {
        if (std::strcmp(probes.kind, row.kind) == 0) return probes;
    }
    std::fprintf(stderr, "the transport %s has no test probes in test_helpers_*.cpp\n", row.kind);
    std::abort();
}

}  // namespace

const std::vector<TransportCase>& transports() {
    // Built once, in the order of transport_table(); the order of the platform's probes does not
    // matter.
    static const std::vector<TransportCase> cases = [] {
        std::vector<TransportCase> made;
        for (const TransportRow& row : transport_table()) made.push_back(case_for(row));
        return made;
    }();
    return cases;
}

// Set in the constructor, so that the variable is in place before the test body calls LK_init or
// starts a peer.
TransportAppTest::TransportAppTest() { set_env("LONEKEEP_TRANSPORT", GetParam().kind); }

// A derived fixture's destructor runs before this one, so an LK_release there still sees the
// variable.
TransportAppTest::~TransportAppTest() { set_env("LONEKEEP_TRANSPORT", nullptr); }

std::string transport_case_name(const testing::TestParamInfo<TransportCase>& info) { return info.param.kind; }

// Removes one trailing '\r' at most; an empty line is returned as it is, since back() needs a
// character.
std::string without_carriage_return(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Child::Child(const std::vector<std::string>& argv, UserId run_as, StartGate* gate)
    : Child(argv, Spawn{run_as, gate, Spawn::Stderr::inherit, {}}) {}

Child::Child(const std::vector<std::string>& argv, const Spawn& how) : Child(start_process(argv, how)) {}

Child::Child(std::unique_ptr<Process> process) : process_(std::move(process)) {}

// The call with 0ms only looks whether the child has ended, so that one already gone is not
// killed. The second call gives the killed child up to 60 seconds to be reaped.
Child::~Child() {
    if (!process_->exit_status(0ms)) process_->kill();
    process_->exit_status(60s);
}

bool Child::read_more(std::chrono::milliseconds timeout) {
    return process_->read_lines(lines_, error_lines_, timeout);
}

// Each call searches from the first line ever read, so a line that came in during an earlier wait
// is still found, and asking twice for one prefix returns the same line.
std::string Child::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t checked = 0;
    while (true) {
        for (; checked < lines_.size(); ++checked) {
            if (lines_[checked].rfind(prefix, 0) == 0) return lines_[checked];
        }
        // One deadline covers all rounds: a child that keeps printing other lines cannot prolong
        // the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        // A false from read_more may be a mere timeout; only together with ended output does it
        // mean that no further line can come.
        if (!read_more(left) && process_->output_ended()) return "";
    }
}

std::vector<std::string> Child::wait_for_lines(const std::string& prefix, size_t count,
                                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto found = lines_starting_with(prefix);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Returns all matches read so far, which can be more than count when one read brought
        // several lines.
        if (found.size() >= count || left.count() <= 0) return found;
        if (!read_more(left) && process_->output_ended()) return found;
    }
}

std::vector<std::string> Child::lines_starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

bool Child::write_stdin(const std::string& text) { return process_->write_stdin(text); }

void Child::close_stdin() { process_->close_stdin(); }

int Child::wait_exit(std::chrono::milliseconds timeout) {
    // Output is read while waiting: a child blocked on a full pipe never ends.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<int> status;
    while (!(status = process_->exit_status(5ms))) {
        while (read_more(0ms)) {
        }
        // On timeout the child is left running; kill_now or the destructor ends it later.
        if (std::chrono::steady_clock::now() > deadline) return -1;
    }
    // The child may have written its last lines just before it ended. They are read until nothing
    // comes for 50ms or the pipes end.
    while (read_more(50ms)) {
    }
    return *status;
}

void Child::kill_now() {
    process_->kill();
    // Waiting also collects the output left in the pipes, so lines() is complete afterwards.
    wait_exit();
}

ProcessId Child::pid() const { return process_->pid(); }

std::vector<std::string> peer_args(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> argv{LK_PEER_PATH, name};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

void RequestLog::add(const IPCMsgData* request) {
    // The text is copied and converted before the lock is taken; a request {"open", L"x"} is
    // logged as "open x".
    std::string line = request->msg_handle;
    line += " " + public_platform_wchar_to_utf8_string(request->msg_data);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(line);
    changed_.notify_all();
}

std::vector<std::string> RequestLog::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

bool RequestLog::wait_for_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before the first wait, so requests logged before this call count
    // too. That is why a test clears the log first: lines of an earlier round would satisfy it.
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

void RequestLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
}

RequestLog& request_log() {
    static RequestLog log;
    return log;
}

void log_request(const IPCMsgData* request) { request_log().add(request); }

// These expectations record a failure without stopping, so start_primary hands back the child even
// when it did not become primary.
void expect_ready_primary(Child& child) {
    EXPECT_EQ(child.wait_for_line("role "), "role primary");
    EXPECT_NE(child.wait_for_line("ready"), "");
}

std::unique_ptr<Child> start_primary(const std::string& name, const std::vector<std::string>& options,
                                     UserId run_as) {
    auto child = std::make_unique<Child>(peer_args(name, options), run_as);
    expect_ready_primary(*child);
    return child;
}

namespace {

// "Name" of a plain test, "Name/sysv" of one over a transport: "Name-sysv".
std::string tag_of_current_test() {
    // Google Test has a current test only while one runs, so an AppTest cannot be built outside of
    // a test.
    std::string tag = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(tag.begin(), tag.end(), '/', '-');
    return tag;
}

}  // namespace

// name is declared before cleanup in the class, so it is complete when cleanup copies it.
AppTest::AppTest() : name(unique_app_name(tag_of_current_test())), cleanup(name) {}

PeerLine::PeerLine(const std::string& line, const std::string& prefix) {
    // A line without the prefix leaves no fields: text() then gives "" and number() throws. Each
    // single space separates, so two in a row make an empty field.
    std::istringstream rest(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string());
    for (std::string field; std::getline(rest, field, ' ');) fields_.push_back(field);
}

std::string PeerLine::text(size_t index) const { return index < fields_.size() ? fields_[index] : std::string(); }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, for a change during the final sleep; with a timeout of
    // zero it is the only look.
    return pred();
}

}  // namespace lktest
