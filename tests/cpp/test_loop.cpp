// Loop dispatch: this test process is the primary and plays the application's
// event loop on a thread of its own; secondaries are real lk_peer processes.
// Run over every transport of every platform: the loop waits for the
// platform's dispatch signal, a descriptor on Linux and an event on Windows.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "posix_extras.h"
#endif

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
#include "test_helpers.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

// What an event loop waits for: LK_get_dispatch_fd's descriptor, or
// LK_get_dispatch_event's event on Windows. Asking for it switches the
// instance to LK_dispatch_pending.
class DispatchSignal {
public:
    // May give an invalid signal, so check valid() before waiting on it. Each call goes to the
    // library again, which is how the tests see whether the signal changed or went away.
    static DispatchSignal current() {
#ifdef _WIN32
        return DispatchSignal(LK_get_dispatch_event());
#else
        return DispatchSignal(LK_get_dispatch_fd());
#endif
    }

    // Whether the library gave one (none in a secondary, before LK_init...).
    bool valid() const { return signal_ != kNone; }
    // Compares the raw descriptor or handle, so it tells whether two calls gave the same one, not
    // whether that one is still open.
    bool operator==(const DispatchSignal& other) const { return signal_ == other.signal_; }

    // Whether requests wait, within timeout.
    bool ready(std::chrono::milliseconds timeout = 0ms) const {
#ifdef _WIN32
        return ::WaitForSingleObject(signal_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
#else
        pollfd pfd{signal_, POLLIN, 0};
        // poll also returns 1 for an error or a closed descriptor, so POLLIN is checked
        // separately. With kNone, poll ignores the negative descriptor and the answer is false
        // once the timeout is over.
        return ::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1 && (pfd.revents & POLLIN) != 0;
#endif
    }

#ifdef _WIN32
    HANDLE native() const { return signal_; }

private:
    static constexpr HANDLE kNone = nullptr;
    explicit DispatchSignal(void* event) : signal_(event) {}
    HANDLE signal_;
#else
    int native() const { return signal_; }

private:
    // -1 rather than 0, because 0 is a valid descriptor.
    static constexpr int kNone = -1;
    explicit DispatchSignal(int fd) : signal_(fd) {}
    // Not owned: copies share the number and none closes it. The library closes it in LK_release,
    // so a copy kept past that point no longer refers to the signal.
    int signal_;
#endif
};

// A number of its own for the calling thread, never given to another: a
// thread's id may be given again once it has ended, as the library's
// dispatcher thread does when the loop takes over.
int this_thread_number() {
    static std::atomic<int> next{0};
    // Initialised on a thread's first call and constant for that thread afterwards. The first
    // thread to ask gets 0, the next one 1, and the atomic counter keeps two threads that ask
    // together from getting the same number.
    thread_local const int number = next++;
    return number;
}

// What the callbacks saw, in order: the payload and the thread that ran it.
struct Seen {
    std::string data;
    int thread;
};

// Record of the callbacks, written on whichever thread dispatches and read by the test's thread:
// the mutex guards the list, and the counters are atomic.
class Calls {
public:
    void add(const IPCMsgData* request) {
        // running_++ yields the value before the increment, so anything but 0 means another call
        // is inside add() at this moment. Of two that meet, the first sees 0 and the second sees
        // 1, which counts one overlap.
        if (running_++ != 0) ++overlaps_;
        // Stored as a string of its own, so the record does not depend on the request once the
        // callback has returned.
        const std::string data = public_platform_wchar_to_utf8_string(request->msg_data);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back({data, this_thread_number()});
        }
        --running_;
    }
    // Returns a copy, so the caller can walk through it without the lock while callbacks go on
    // adding.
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

// Global because a callback is a plain function that receives just the request and cannot capture
// a test's objects.
Calls g_calls;
// Delay of each record() call in microseconds, 0 for none. Atomic, as a test sets it while the
// dispatching thread may be reading it.
std::atomic<int> g_slow_us{0};

void record(const IPCMsgData* request) {
    // The delay comes before the entry is added, so a call shows up in g_calls after its sleep and
    // not at its start.
    if (g_slow_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(g_slow_us.load()));
    g_calls.add(request);
}

// The payloads of a burst in sending order: numbered("r", 3) gives "r 0", "r 1", "r 2".
std::vector<std::string> numbered(const std::string& tag, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(tag + " " + std::to_string(i));
    return out;
}

// An event loop on its own thread: waits for the dispatch signal and
// dispatches when it is ready, until told to stop. Counts how often its
// wait returned.
class EventLoop {
public:
    explicit EventLoop(DispatchSignal signal) : signal_(signal) {
        // The stop signal has to exist before the thread, which waits on it at once. The
        // constructor then waits for started_, so thread() gives the real number as soon as the
        // object exists.
        open_stop();
        thread_ = std::thread([this] { run(); });
        while (!started_) std::this_thread::yield();
    }
    ~EventLoop() {
        // The order is fixed: wake the thread, join it, and only then close what it was waiting
        // on. A loop local to a test body is gone before the fixture's destructor calls
        // LK_release, so it does not wait on a closed signal.
        stop();
        thread_.join();
        close_stop();
    }
    int thread() const { return thread_number_; }
    long wakeups() const { return wakeups_; }

private:
    // What ended a wait.
    enum class Woken {
        dispatch,
        stop,
        // A wait that ended for neither reason, such as an interrupted poll; run() counts it and
        // waits again.
        other,
    };

    void run() {
        // Set before started_, so the constructor cannot return while the number is still -1.
        thread_number_ = this_thread_number();
        started_ = true;
        while (true) {
            const Woken woken = wait();
            // Counted before the reason is looked at, so a wake-up without any work counts too;
            // the idle test relies on that.
            ++wakeups_;
            if (woken == Woken::stop) return;
            // Runs the callbacks on this thread. Requests that arrive during the call keep the
            // signal ready, so the next wait returns at once.
            if (woken == Woken::dispatch) LK_dispatch_pending();
        }
    }

#ifdef _WIN32
    // A manual-reset event that starts unset: once stop() sets it, it stays set.
    void open_stop() { stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    void stop() { ::SetEvent(stop_); }
    void close_stop() { ::CloseHandle(stop_); }
    Woken wait() {
        // The position in this array decides which result means what. If both are set, Windows
        // reports the lower index, here the dispatch signal.
        const HANDLE handles[2] = {signal_.native(), stop_};
        switch (::WaitForMultipleObjects(2, handles, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
            return Woken::dispatch;
        case WAIT_OBJECT_0 + 1:
            return Woken::stop;
        default:
            return Woken::other;
        }
    }

    HANDLE stop_ = nullptr;
#else
    void open_stop() {
        // Runs before the thread is created, so throwing leaves nothing to join. O_CLOEXEC keeps
        // the pipe out of programs started meanwhile.
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    void stop() {
        const char byte = 0;
        // Without this byte the thread might never leave its wait and the join would hang, so a
        // failed write ends the process instead. The byte is never read, so the pipe stays
        // readable.
        if (::write(stop_pipe_[1], &byte, 1) != 1) std::abort();
    }
    void close_stop() {
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }
    Woken wait() {
        pollfd fds[2] = {{signal_.native(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) return Woken::other;
        // Stop is looked at first, so requests still waiting when the loop is destroyed are left
        // undispatched.
        if (fds[1].revents != 0) return Woken::stop;
        return (fds[0].revents & POLLIN) != 0 ? Woken::dispatch : Woken::other;
    }

    int stop_pipe_[2] = {-1, -1};
#endif

    DispatchSignal signal_;
    // Assigned in the constructor's body, when the atomics declared below are already initialised;
    // a thread started from the initialiser list would run before they were.
    std::thread thread_;
    std::atomic<int> thread_number_{-1};
    std::atomic<bool> started_{false};
    std::atomic<long> wakeups_{0};
};

class LoopTest : public lktest::TransportAppTest {
protected:
    LoopTest() {
        // The record and the delay are global and outlive a test, so each test starts by resetting
        // them.
        g_calls.clear();
        g_slow_us = 0;
    }
    // Runs even when an ASSERT ended the test early, and also after tests that released the
    // library themselves. msg is a member, so it still exists while the library lets go of it.
    ~LoopTest() override { LK_release(); }

    void init_primary(const char* handle = "ping") {
        LK_init(name.c_str(), nullptr, false);
        // A failed ASSERT here leaves this helper but not the test that called it; the test goes
        // on with the failure recorded.
        ASSERT_TRUE(LK_is_primary_instance());
        LK_create_IPCMsg(&msg, handle, record);
        LK_register_msg(&msg);
    }

    // A secondary that sends a burst of count requests "TAG i" to "ping".
    std::unique_ptr<Child> send_burst(const std::string& tag, int count) {
        // Returns while the secondary is still running. Its exit shows that it has sent the burst,
        // not that the requests are queued here, so tests that need an exact number also wait on
        // queued().
        return std::make_unique<Child>(peer_args(name, {"--burst", "ping", tag, std::to_string(count)}));
    }

    size_t queued() {
        // Takes the library's own mutex, because its receiving thread may be adding to the queue.
        // It goes through ipc_watcher, so call it while the library is initialised.
        std::lock_guard<std::mutex> lock(ipc_watcher->watcher_mutex);
        return ipc_watcher->request_queue.size();
    }

    IPCMsg msg{};
};

TEST_P(LoopTest, DispatchSignalIsReadyExactlyWhileRequestsWait) {
    EXPECT_FALSE(DispatchSignal::current().valid()) << "before LK_init";
    EXPECT_EQ(LK_dispatch_pending(), 0);
    init_primary();
    EXPECT_EQ(LK_dispatch_pending(), 0) << "thread dispatch: nothing to do";

    // This call ends thread dispatch. It comes before the burst, so no dispatcher thread can take
    // the requests that the test wants to see waiting.
    const DispatchSignal signal = DispatchSignal::current();
    ASSERT_TRUE(signal.valid());
    EXPECT_TRUE(DispatchSignal::current() == signal) << "the same signal on every call";
#ifndef _WIN32
    EXPECT_TRUE(::fcntl(signal.native(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(signal.native(), F_GETFL) & O_NONBLOCK);
#endif
    EXPECT_FALSE(signal.ready());

    auto secondary = send_burst("r", 3);
    ASSERT_EQ(secondary->wait_exit(), 0);
    ASSERT_TRUE(signal.ready(10s)) << "a secondary's send makes it ready";
    // The signal may become ready with the first request, so the test waits for all three before
    // it expects LK_dispatch_pending to return 3.
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 3; }));
    EXPECT_TRUE(signal.ready()) << "and it stays so until the requests are dispatched";
    EXPECT_EQ(g_calls.size(), 0u) << "nothing runs outside LK_dispatch_pending";

    EXPECT_EQ(LK_dispatch_pending(), 3);
    EXPECT_EQ(g_calls.data(), numbered("r", 3));
    EXPECT_EQ(g_calls.snapshot()[0].thread, this_thread_number()) << "on the calling thread";
    EXPECT_FALSE(signal.ready()) << "nothing waits any more";
    EXPECT_EQ(LK_dispatch_pending(), 0);

    LK_release();
    EXPECT_FALSE(DispatchSignal::current().valid());
    EXPECT_EQ(LK_dispatch_pending(), 0);
#ifndef _WIN32
    EXPECT_EQ(::fcntl(signal.native(), F_GETFD), -1) << "LK_release closes the descriptor";
#endif
}

// This and the next variable start with values the test does not expect, true and -2, so a
// callback that never ran cannot pass.
std::atomic<bool> g_signal_from_thread_callback{true};
std::atomic<int> g_dispatched_from_thread_callback{-2};

void try_loop_calls(const IPCMsgData* request) {
    g_signal_from_thread_callback = DispatchSignal::current().valid();
    g_dispatched_from_thread_callback = LK_dispatch_pending();
    // Recorded last: once g_calls holds the call, both results above have been written.
    record(request);
}

TEST_P(LoopTest, DispatcherThreadCallbackCannotSwitchOrDispatch) {
    LK_init(name.c_str(), nullptr, false);
    LK_create_IPCMsg(&msg, "ping", try_loop_calls);
    LK_register_msg(&msg);
    // No signal has been asked for yet, so the library's own thread runs this callback.
    auto secondary = send_burst("t", 1);
    ASSERT_EQ(secondary->wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() == 1; }));
    EXPECT_FALSE(g_signal_from_thread_callback);
    EXPECT_EQ(g_dispatched_from_thread_callback, 0);
    EXPECT_TRUE(DispatchSignal::current().valid()) << "the program's own thread still can";
}

TEST_P(LoopTest, SecondaryHasNoDispatchSignal) {
    Child primary(peer_args(name, {"--listen", "ping", "--hold"}));
    // The other process must have the role before LK_init below, or this process could become the
    // primary itself.
    ASSERT_EQ(primary.wait_for_line("role "), "role primary");
    ASSERT_NE(primary.wait_for_line("ready"), "");
    LK_init(name.c_str(), nullptr, false);
    ASSERT_FALSE(LK_is_primary_instance());
    EXPECT_FALSE(DispatchSignal::current().valid());
    EXPECT_EQ(LK_dispatch_pending(), 0);
    LK_release();
    IPCMsgData request{"ping", L"x"};
    wchar_t* reply = nullptr;
    EXPECT_EQ(LK_send_msg_request_wait(&request, 1000, &reply), -1) << "after LK_release";
    EXPECT_EQ(reply, nullptr);
    primary.close_stdin();
    EXPECT_EQ(primary.wait_exit(), 0);
}

TEST_P(LoopTest, CallbacksRunOnTheLoopThreadInArrivalOrder) {
    init_primary();
    EventLoop loop(DispatchSignal::current());
    auto secondary = send_burst("s", 200);
    ASSERT_EQ(secondary->wait_exit(30s), 0);
    // Waits for at least 200, not exactly 200: a request dispatched twice then shows up in the
    // comparison below instead of as a timeout.
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() >= 200; }, 30s));
    EXPECT_EQ(g_calls.data(), numbered("s", 200));
    for (const auto& seen : g_calls.snapshot()) ASSERT_EQ(seen.thread, loop.thread()) << seen.data;
}

// Slow callbacks on the dispatcher thread while requests keep coming: the
// switch lands in the middle of the burst, likely during a callback.
TEST_P(LoopTest, BurstAcrossTheSwitchIsDispatchedOnceEachInOrder) {
    constexpr int kCount = 300;
    init_primary();
    // At 500 microseconds a call, the 280 requests left after the first 20 need at least 140 ms,
    // which leaves time to switch before the burst is through.
    g_slow_us = 500;
    auto secondary = send_burst("b", kCount);
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() >= 20; }, 30s));

    const DispatchSignal signal = DispatchSignal::current();
    // Read after the switch and before the loop exists, so each call counted here ran on the
    // library's thread. That makes it a lower bound for the first part measured below.
    const size_t before_switch_returned = g_calls.size();
    EventLoop loop(signal);
    ASSERT_EQ(secondary->wait_exit(30s), 0);
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() >= kCount; }, 30s));
    EXPECT_EQ(g_calls.data(), numbered("b", kCount)) << "none lost, none twice, in order";
    EXPECT_EQ(g_calls.overlaps(), 0);

    // The library's thread ran a first part, the loop thread the rest.
    const auto seen = g_calls.snapshot();
    // Length of the leading run of calls that were not on the loop's thread. The last loop then
    // requires everything after it to be on that thread, so dispatch never goes back.
    size_t on_library_thread = 0;
    while (on_library_thread < seen.size() && seen[on_library_thread].thread != loop.thread()) ++on_library_thread;
    EXPECT_GE(on_library_thread, before_switch_returned);
    EXPECT_LT(on_library_thread, seen.size()) << "the loop thread got the rest";
    for (size_t i = on_library_thread; i < seen.size(); ++i) ASSERT_EQ(seen[i].thread, loop.thread()) << i;
}

// Global, as it is registered inside a callback and has to be there after that callback has
// returned.
IPCMsg g_second_msg;
IPCMsg* g_first_msg = nullptr;
int g_nested_dispatch = -1;

// Changes the registrations from inside a dispatch: "second" is added and "first", the request
// being handled, is removed.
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
    const DispatchSignal signal = DispatchSignal::current();

    Child secondary(peer_args(name, {"--send", "first", "1", "--send", "second", "2", "--send", "first", "3"}));
    ASSERT_EQ(secondary.wait_exit(), 0);
    // All three are queued before the first callback runs, so "second 2" arrived when nothing was
    // registered for it. It still runs, because the registration made by "first 1" is in place
    // when its turn comes.
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 3; }));
    EXPECT_EQ(LK_dispatch_pending(), 2) << "\"first 3\" has no registration any more";
    EXPECT_EQ(g_calls.data(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(g_nested_dispatch, 0) << "a callback cannot dispatch inside itself";
    // "first 3" was taken off the queue although no callback ran for it; otherwise the signal
    // would still be ready.
    EXPECT_FALSE(signal.ready());
}

void release_library(const IPCMsgData* request) {
    record(request);
    LK_release();
}

TEST_P(LoopTest, CallbackMayReleaseTheLibrary) {
    LK_init(name.c_str(), nullptr, false);
    LK_create_IPCMsg(&msg, "ping", release_library);
    LK_register_msg(&msg);
    ASSERT_TRUE(DispatchSignal::current().valid());
    auto secondary = send_burst("q", 5);
    ASSERT_EQ(secondary->wait_exit(), 0);
    // With all five queued, the result 1 shows that the release in "q 0" dropped the other four,
    // rather than that they had not arrived.
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 5; }));

    EXPECT_EQ(LK_dispatch_pending(), 1) << "dispatching ends with the release";
    EXPECT_EQ(g_calls.data(), std::vector<std::string>{"q 0"});
    EXPECT_FALSE(LK_is_loaded());
    EXPECT_FALSE(DispatchSignal::current().valid());
    EXPECT_EQ(LK_dispatch_pending(), 0);
    EXPECT_FALSE(lock_exists());
    EXPECT_FALSE(channel_exists());

    // And the library starts afresh.
    init_primary();
    EXPECT_TRUE(DispatchSignal::current().valid());
}

void throw_on_first(const IPCMsgData* request) {
    // Recorded before the throw, so the failing call appears in g_calls as well.
    record(request);
    if (public_platform_wchar_to_utf8_string(request->msg_data) == "x 0") {
        throw std::runtime_error("the first one fails");
    }
}

TEST_P(LoopTest, ExceptionFromACallbackIsReportedAndTheNextOneRuns) {
    LK_init(name.c_str(), nullptr, false);
    LK_create_IPCMsg(&msg, "ping", throw_on_first);
    LK_register_msg(&msg);
    ASSERT_TRUE(DispatchSignal::current().valid());
    auto secondary = send_burst("x", 3);
    ASSERT_EQ(secondary->wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 3; }));

    testing::internal::CaptureStderr();
    // The call that threw counts as dispatched, so the result is 3 and not 2. Stderr is captured
    // around this one call, which keeps other output out of the report.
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
    // The payload has to be a decimal number, as std::stoi throws on anything else: "0" queues
    // "1", and "100" queues "101".
    const std::string next = std::to_string(std::stoi(public_platform_wchar_to_utf8_string(request->msg_data)) + 1);
    const std::string bytes = lktest::payload("ping", next);
    IPCMsgData more = deserialize_from_ipc(bytes.data(), bytes.size());
    // Queued from inside the callback by this process itself, so the new request is there before
    // LK_dispatch_pending returns.
    ipc_watcher->send_request(more);
}

TEST_P(LoopTest, OneDispatchCallRunsOnlyWhatWaitedWhenItBegan) {
    LK_init(name.c_str(), nullptr, false);
    LK_create_IPCMsg(&msg, "ping", feed_one_more);
    LK_register_msg(&msg);
    const DispatchSignal signal = DispatchSignal::current();
    Child secondary(peer_args(name, {"--send", "ping", "0", "--send", "ping", "100"}));
    ASSERT_EQ(secondary.wait_exit(), 0);
    ASSERT_TRUE(lktest::eventually([&] { return queued() == 2; }));

    // The first call finds 0 and 100 and leaves 1 and 101 behind; the second runs those and leaves
    // 2 and 102, which the test never dispatches. Starting at 0 and 100 keeps the two chains
    // apart.
    EXPECT_EQ(LK_dispatch_pending(), 2);
    EXPECT_EQ(g_calls.data(), (std::vector<std::string>{"0", "100"}));
    EXPECT_TRUE(signal.ready()) << "what the callbacks queued waits for the next call";
    EXPECT_EQ(LK_dispatch_pending(), 2);
    EXPECT_EQ(g_calls.data(), (std::vector<std::string>{"0", "100", "1", "101"}));
}

#ifndef _WIN32
// POSIX only: the threads' wake-ups are counted from /proc.
TEST_P(LoopTest, IdleLoopNeverWakes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts a thread of its own and wakes it";
#endif
    // Taken before the library and the loop start, so that the threads they add can be told apart
    // from those already here.
    const auto before = lktest::threads_of_this_process();
    init_primary();
    EventLoop loop(DispatchSignal::current());
    auto secondary = send_burst("w", 1);
    ASSERT_EQ(secondary->wait_exit(), 0);
    // One request goes through first, so the threads are measured at rest after real work.
    ASSERT_TRUE(lktest::eventually([] { return g_calls.size() == 1; }));

    std::set<pid_t> threads;  // the library's and the loop's
    for (const pid_t tid : lktest::threads_of_this_process()) {
        if (before.count(tid) == 0) threads.insert(tid);
    }
    // A System V primary also serves the socket beside its queue.
    const size_t queue_socket = std::string(GetParam().kind) == "sysv" ? 1 : 0;
    // The exact number matters: a dispatcher thread that survived the switch would make it 4, or 5
    // on System V.
    ASSERT_EQ(threads.size(), 3u + queue_socket)
        << "the receiver, the lock's keeper and the loop: no dispatcher thread any more";

    // Gives the threads time to settle after that request before the baseline is read.
    std::this_thread::sleep_for(100ms);
    const long loop_wakeups = loop.wakeups();
    const long at_start = lktest::voluntary_switches(threads);
    std::this_thread::sleep_for(1s);
    const long switches = lktest::voluntary_switches(threads) - at_start;
    std::cout << "[ measure  ] wake-ups of an idle loop-mode primary in 1 s: " << switches << "\n";
    // The loop's own count may not change at all, while the sum of switches over all these threads
    // has a small allowance below.
    EXPECT_EQ(loop.wakeups(), loop_wakeups) << "poll never returned";
    EXPECT_LT(switches, 3);
}
#endif

// A TEST_P runs once it is instantiated with parameters; this does it for the tests above, with
// the transport that GetParam() returns.
LK_TESTS_OVER_TRANSPORTS(LoopTest);

}  // namespace
