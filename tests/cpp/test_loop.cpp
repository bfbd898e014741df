// Loop dispatch: this test process is the primary and plays the application's
// event loop on a thread of its own; secondaries are real lk_peer processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FrontState.h"
#include "IPCWatcher.h"
#include "Lonekeep.h"
#include "posix_extras.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;
using lktest::threads_of_this_process;
using lktest::voluntary_switches;

pid_t this_thread_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool readable(int fd, int timeout_ms = 0) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & POLLIN) != 0;
}

// What the callbacks saw, in order: the payload and the thread that ran it.
struct Seen {
    std::string data;
    pid_t tid;
};

class Calls {
public:
    void add(const IPCMsgData* request) {
        if (running_++ != 0) ++overlaps_;
        const std::string data = public_platform_wchar_to_utf8_string(request->msg_data);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({data, this_thread_tid()});
        }
        --running_;
    }
    std::vector<Seen> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    size_t size() { return snapshot().size(); }
    std::vector<std::string> data() {
        std::vector<std::string> out;
        for (const auto& s : snapshot()) out.push_back(s.data);
        return out;
    }
    int overlaps() const { return overlaps_; }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
        overlaps_ = 0;
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::atomic<int> running_{0};
    std::atomic<int> overlaps_{0};
};

Calls g_calls;
std::atomic<int> g_slow_us{0};

void record(const IPCMsgData* request) {
    if (g_slow_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(g_slow_us.load()));
    g_calls.add(request);
}

std::vector<std::string> numbered(const std::string& tag, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(tag + " " + std::to_string(i));
    return out;
}

// An event loop on its own thread: poll on the descriptor, dispatch when it
// is readable, until told to stop. Counts how often poll returned.
class EventLoop {
public:
    explicit EventLoop(int dispatch_fd) : dispatch_fd_(dispatch_fd) {
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { run(); });
        while (tid_ == 0) std::this_thread::yield();
    }
    ~EventLoop() {
        const char byte = 0;
        if (::write(stop_pipe_[1], &byte, 1) != 1) std::abort();
        thread_.join();
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }
    pid_t tid() const { return tid_; }
    long wakeups() const { return wakeups_; }

private:
    void run() {
        tid_ = this_thread_tid();
        while (true) {
            pollfd fds[2] = {{dispatch_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            ++wakeups_;
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) LK_dispatch_pending();
        }
    }

    int dispatch_fd_;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
    std::atomic<long> wakeups_{0};
};

class LoopTest : public lktest::TransportAppTest {
protected:
    LoopTest() {
        g_calls.clear();
        g_slow_us = 0;
    }
    ~LoopTest() override { LK_release(); }

    void init_primary(const char* handle = "ping") {
        LK_init(name.c_str(), nullptr, false);
        ASSERT_TRUE(LK_is_primary_instance());
        LK_create_IPCMsg(&msg, handle, record);
        LK_register_msg(&msg);
    }

    // A secondary that sends a burst of count requests "TAG i" to "ping".
    std::unique_ptr<Child> send_burst(const std::string& tag, int count) {
        return std::make_unique<Child>(peer_args(name, {"--burst", "ping", tag, std::to_string(count)}));
    }

    size_t queued() {
        std::lock_guard<std::mutex> lock(ipc_watcher->watcher_mutex);
        return ipc_watcher->request_queue.size();
    }

    IPCMsg msg{};
};

TEST_P(LoopTest, DescriptorIsReadableExactlyWhileRequestsWait) {
    EXPECT_EQ(LK_get_dispatch_fd(), -1) << "before LK_init";
    EXPECT_EQ(LK_dispatch_pending(), 0);
    init_primary();
    EXPECT_EQ(LK_dispatch_pending(), 0) << "thread dispatch: nothing to do";

    const int fd = LK_get_dispatch_fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LK_get_dispatch_fd(), fd) << "the same descriptor on every call";
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(readable(fd));

    auto secondary = send_burst("r", 3);
    ASSERT_EQ(secondary->wait_exit(), 0);
    ASSERT_TRUE(readable(fd, 10000)) << "a secondary's send makes it readable";
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 3; }));
    EXPECT_EQ(g_calls.size(), 0u) << "nothing runs outside LK_dispatch_pending";

    EXPECT_EQ(LK_dispatch_pending(), 3);
    EXPECT_EQ(g_calls.data(), numbered("r", 3));
    EXPECT_FALSE(readable(fd)) << "nothing waits any more";
    EXPECT_EQ(LK_dispatch_pending(), 0);

    LK_release();
    EXPECT_EQ(LK_get_dispatch_fd(), -1);
    EXPECT_EQ(LK_dispatch_pending(), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "LK_release closes the descriptor";
}

std::atomic<int> g_fd_from_thread_callback{-2};
std::atomic<int> g_dispatched_from_thread_callback{-2};

void try_loop_calls(const IPCMsgData* request) {
    g_fd_from_thread_callback = LK_get_dispatch_fd();
    g_dispatched_from_thread_callback = LK_dispatch_pending();
    record(request);
}

TEST_P(LoopTest, DispatcherThreadCallbackCannotSwitchOrDispatch) {
    LK_init(name.c_str(), nullptr, false);
    LK_create_IPCMsg(&msg, "ping", try_loop_calls);
    LK_register_msg(&msg);
    auto secondary = send_burst("t", 1);
    ASSERT_EQ(secondary->wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() == 1; }));
    EXPECT_EQ(g_fd_from_thread_callback, -1);
    EXPECT_EQ(g_dispatched_from_thread_callback, 0);
    EXPECT_GE(LK_get_dispatch_fd(), 0) << "the program's own thread still can";
}

TEST_P(LoopTest, SecondaryHasNoDescriptor) {
    Child primary(peer_args(name, {"--listen", "ping", "--hold"}));
    ASSERT_EQ(primary.wait_for_line("role "), "role primary");
    ASSERT_NE(primary.wait_for_line("ready"), "");
    LK_init(name.c_str(), nullptr, false);
    ASSERT_FALSE(LK_is_primary_instance());
    EXPECT_EQ(LK_get_dispatch_fd(), -1);
    EXPECT_EQ(LK_dispatch_pending(), 0);
    LK_release();
    primary.close_stdin();
    EXPECT_EQ(primary.wait_exit(), 0);
}

TEST_P(LoopTest, CallbacksRunOnTheLoopThreadInArrivalOrder) {
    init_primary();
    EventLoop loop(LK_get_dispatch_fd());
    auto secondary = send_burst("s", 200);
    ASSERT_EQ(secondary->wait_exit(30s), 0);
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() >= 200; }, 30s));
    EXPECT_EQ(g_calls.data(), numbered("s", 200));
    for (const auto& seen : g_calls.snapshot()) ASSERT_EQ(seen.tid, loop.tid()) << seen.data;
}

// Slow callbacks on the dispatcher thread while requests keep coming: the
// switch lands in the middle of the burst, likely during a callback.
TEST_P(LoopTest, BurstAcrossTheSwitchIsDispatchedOnceEachInOrder) {
    constexpr int kCount = 300;
    init_primary();
    g_slow_us = 500;
    auto secondary = send_burst("b", kCount);
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() >= 20; }, 30s));

    const int fd = LK_get_dispatch_fd();
    const size_t before_switch_returned = g_calls.size();
    EventLoop loop(fd);
    ASSERT_EQ(secondary->wait_exit(30s), 0);
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() >= kCount; }, 30s));
    EXPECT_EQ(g_calls.data(), numbered("b", kCount)) << "none lost, none twice, in order";
    EXPECT_EQ(g_calls.overlaps(), 0);

    // The library's thread ran a first part, the loop thread the rest.
    const auto seen = g_calls.snapshot();
    size_t on_library_thread = 0;
    while (on_library_thread < seen.size() && seen[on_library_thread].tid != loop.tid()) ++on_library_thread;
    EXPECT_GE(on_library_thread, before_switch_returned);
    EXPECT_LT(on_library_thread, seen.size()) << "the loop thread got the rest";
    for (size_t i = on_library_thread; i < seen.size(); ++i) ASSERT_EQ(seen[i].tid, loop.tid()) << i;
}

IPCMsg g_second_msg;
IPCMsg* g_first_msg = nullptr;
int g_nested_dispatch = -1;

void register_second_and_leave(const IPCMsgData* request) {
    record(request);
    g_nested_dispatch = LK_dispatch_pending();  // would overlap the next callback with this one
    LK_create_IPCMsg(&g_second_msg, "second", record);
    LK_register_msg(&g_second_msg);
    LK_unregister_msg(g_first_msg->msg_id);
}

TEST_P(LoopTest, CallbackMayRegisterAndUnregister) {
    LK_init(name.c_str(), nullptr, false);
    IPCMsg first;
    LK_create_IPCMsg(&first, "first", register_second_and_leave);
    LK_register_msg(&first);
    g_first_msg = &first;
    const int fd = LK_get_dispatch_fd();

    Child secondary(peer_args(name, {"--send", "first", "1", "--send", "second", "2", "--send", "first", "3"}));
    ASSERT_EQ(secondary.wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 3; }));
    EXPECT_EQ(LK_dispatch_pending(), 2) << "\"first 3\" has no registration any more";
    EXPECT_EQ(g_calls.data(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(g_nested_dispatch, 0) << "a callback cannot dispatch inside itself";
    EXPECT_FALSE(readable(fd));
}

void release_library(const IPCMsgData* request) {
    record(request);
    LK_release();
}

TEST_P(LoopTest, CallbackMayReleaseTheLibrary) {
    LK_init(name.c_str(), nullptr, false);
    LK_create_IPCMsg(&msg, "ping", release_library);
    LK_register_msg(&msg);
    ASSERT_GE(LK_get_dispatch_fd(), 0);
    auto secondary = send_burst("q", 5);
    ASSERT_EQ(secondary->wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 5; }));

    EXPECT_EQ(LK_dispatch_pending(), 1) << "dispatching ends with the release";
    EXPECT_EQ(g_calls.data(), std::vector<std::string>{"q 0"});
    EXPECT_FALSE(LK_is_loaded());
    EXPECT_EQ(LK_get_dispatch_fd(), -1);
    EXPECT_EQ(LK_dispatch_pending(), 0);
    EXPECT_FALSE(lktest::file_exists(lktest::lock_path(name)));
    EXPECT_FALSE(channel_exists());

    // And the library starts afresh.
    init_primary();
    EXPECT_GE(LK_get_dispatch_fd(), 0);
}

void throw_on_first(const IPCMsgData* request) {
    record(request);
    if (public_platform_wchar_to_utf8_string(request->msg_data) == "x 0") {
        throw std::runtime_error("the first one fails");
    }
}

TEST_P(LoopTest, ExceptionFromACallbackIsReportedAndTheNextOneRuns) {
    LK_init(name.c_str(), nullptr, false);
    LK_create_IPCMsg(&msg, "ping", throw_on_first);
    LK_register_msg(&msg);
    ASSERT_GE(LK_get_dispatch_fd(), 0);
    auto secondary = send_burst("x", 3);
    ASSERT_EQ(secondary->wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 3; }));

    testing::internal::CaptureStderr();
    EXPECT_EQ(LK_dispatch_pending(), 3);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_calls.data(), numbered("x", 3));
    EXPECT_NE(report.find("'ping'"), std::string::npos) << report;
    EXPECT_NE(report.find("the first one fails"), std::string::npos) << report;
}

// Each callback queues one more request, so requests keep arriving while
// LK_dispatch_pending runs: it must still return after those it found.
void feed_one_more(const IPCMsgData* request) {
    record(request);
    const std::string next = std::to_string(std::stoi(public_platform_wchar_to_utf8_string(request->msg_data)) + 1);
    const std::string bytes = lktest::payload("ping", next);
    IPCMsgData more = deserialize_from_ipc(bytes.data(), bytes.size());
    ipc_watcher->send_request(more);
}

TEST_P(LoopTest, OneDispatchCallRunsOnlyWhatWaitedWhenItBegan) {
    LK_init(name.c_str(), nullptr, false);
    LK_create_IPCMsg(&msg, "ping", feed_one_more);
    LK_register_msg(&msg);
    const int fd = LK_get_dispatch_fd();
    Child secondary(peer_args(name, {"--send", "ping", "0", "--send", "ping", "100"}));
    ASSERT_EQ(secondary.wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 2; }));

    EXPECT_EQ(LK_dispatch_pending(), 2);
    EXPECT_EQ(g_calls.data(), (std::vector<std::string>{"0", "100"}));
    EXPECT_TRUE(readable(fd)) << "what the callbacks queued waits for the next call";
    EXPECT_EQ(LK_dispatch_pending(), 2);
    EXPECT_EQ(g_calls.data(), (std::vector<std::string>{"0", "100", "1", "101"}));
}

TEST_P(LoopTest, IdleLoopNeverWakes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts a thread of its own and wakes it";
#endif
    const auto before = threads_of_this_process();
    init_primary();
    EventLoop loop(LK_get_dispatch_fd());
    auto secondary = send_burst("w", 1);
    ASSERT_EQ(secondary->wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() == 1; }));

    std::set<pid_t> threads;  // the library's and the loop's
    for (const pid_t tid : threads_of_this_process()) {
        if (before.count(tid) == 0) threads.insert(tid);
    }
    // A System V primary also serves the socket beside its queue.
    const size_t queue_socket = std::string(GetParam().kind) == "sysv" ? 1 : 0;
    ASSERT_EQ(threads.size(), 3u + queue_socket)
        << "the receiver, the lock's keeper and the loop: no dispatcher thread any more";

    std::this_thread::sleep_for(100ms);
    const long loop_wakeups = loop.wakeups();
    const long at_start = voluntary_switches(threads);
    std::this_thread::sleep_for(1s);
    const long switches = voluntary_switches(threads) - at_start;
    std::cout << "[ measure  ] wake-ups of an idle loop-mode primary in 1 s: " << switches << "\n";
    EXPECT_EQ(loop.wakeups(), loop_wakeups) << "poll never returned";
    EXPECT_LT(switches, 3);
}

LK_TESTS_OVER_TRANSPORTS(LoopTest);

}  // namespace
