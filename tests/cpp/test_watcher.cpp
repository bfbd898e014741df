// The registry and the dispatcher, fed directly through send_request by a
// transport that neither sends nor receives.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IPCWatcher.h"
#include "PrimaryLink.h"
#include "Record.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;

// Overrides nothing of sending: the core's SendMsg and send_and_report.
class NullTransport : public IPCWatcher {
public:
    NullTransport() : IPCWatcher("watcher-test") {}
    ~NullTransport() override { stop(); }
    void process_messages() override { ++receiver_runs; }
    using IPCWatcher::queue_record;
    std::atomic<int> receiver_runs{0};
};

// A way back that counts what it carried.
class CountingRoute : public lk_reply::ReplyRoute {
public:
    explicit CountingRoute(std::atomic<int>& delivered) : delivered_(delivered) {}
    void deliver(lk_reply::AnswerKind, const std::string&) noexcept override { ++delivered_; }

private:
    std::atomic<int>& delivered_;
};

// What the callbacks saw, in order, as "tag:handle:data".
struct Calls {
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<int> running{0};
    std::atomic<int> overlapped{0};

    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
} g_calls;

void record(const char* tag, const IPCMsgData* request) {
    if (g_calls.running++ != 0) ++g_calls.overlapped;
    std::string data;
    for (const wchar_t* p = request->msg_data; p && *p; ++p) data += static_cast<char>(*p);
    {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.seen.push_back(std::string(tag) + ":" + request->msg_handle + ":" + data);
    }
    --g_calls.running;
}
void callback_a(const IPCMsgData* r) { record("a", r); }
void callback_b(const IPCMsgData* r) { record("b", r); }

// A request as the transport hands it over: two heap arrays.
IPCMsgData make_request(const std::string& handle, const std::string& ascii_data) {
    char* h = new char[handle.size() + 1];
    std::memcpy(h, handle.c_str(), handle.size() + 1);
    wchar_t* d = new wchar_t[ascii_data.size() + 1];
    for (size_t i = 0; i <= ascii_data.size(); ++i) d[i] = static_cast<wchar_t>(ascii_data.c_str()[i]);
    return IPCMsgData{h, d};
}

void deliver(IPCWatcher& watcher, const std::string& handle, const std::string& data) {
    IPCMsgData request = make_request(handle, data);
    watcher.send_request(request);
}

class WatcherTest : public testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        g_calls.seen.clear();
        g_calls.overlapped = 0;
    }
    bool seen_count(size_t n) {
        return lktest::eventually([&] { return g_calls.snapshot().size() >= n; });
    }
    NullTransport watcher;
};

TEST_F(WatcherTest, DispatchesInOrderOneAtATime) {
    IPCMsg msg{1001, "open", callback_a};
    watcher.RegisterIPCMsg(msg);
    watcher.start();
    for (int i = 0; i < 50; ++i) deliver(watcher, "open", std::to_string(i));
    ASSERT_TRUE(seen_count(50));
    const auto seen = g_calls.snapshot();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], "a:open:" + std::to_string(i));
    EXPECT_EQ(g_calls.overlapped, 0);
}

TEST_F(WatcherTest, FirstRegistrationOfAHandleStaysInForce) {
    IPCMsg first{1001, "open", callback_a};
    IPCMsg second{1002, "open", callback_b};
    watcher.RegisterIPCMsg(first);
    watcher.RegisterIPCMsg(second);
    watcher.start();
    deliver(watcher, "open", "x");
    ASSERT_TRUE(seen_count(1));
    EXPECT_EQ(g_calls.snapshot(), std::vector<std::string>{"a:open:x"});
}

TEST_F(WatcherTest, UnregisterRemovesOneEntryPerCall) {
    IPCMsg one{1500, "one", callback_a};
    IPCMsg two{1500, "two", callback_a};  // ids may repeat
    watcher.RegisterIPCMsg(one);
    watcher.RegisterIPCMsg(two);
    watcher.UnregisterIPCMsg(4242);  // unknown id: nothing happens
    EXPECT_EQ(watcher.registered_msgs.size(), 2u);
    watcher.UnregisterIPCMsg(1500);
    EXPECT_EQ(watcher.registered_msgs.size(), 1u);
    watcher.UnregisterIPCMsg(1500);
    EXPECT_TRUE(watcher.registered_msgs.empty());
}

TEST_F(WatcherTest, RegistryCopiesTheHandleText) {
    std::string handle = "temporary";
    IPCMsg msg{1001, handle.c_str(), callback_a};
    watcher.RegisterIPCMsg(msg);
    handle.assign("overwritten");
    watcher.start();
    deliver(watcher, "temporary", "y");
    ASSERT_TRUE(seen_count(1));
    EXPECT_EQ(g_calls.snapshot()[0], "a:temporary:y");
}

TEST_F(WatcherTest, UnknownHandlesAreDroppedAndLaterOnesStillArrive) {
    IPCMsg msg{1001, "known", callback_a};
    watcher.RegisterIPCMsg(msg);
    watcher.start();
    deliver(watcher, "unknown", "lost");
    deliver(watcher, "known", "kept");
    ASSERT_TRUE(seen_count(1));
    EXPECT_EQ(g_calls.snapshot(), std::vector<std::string>{"a:known:kept"});
}

TEST_F(WatcherTest, BadRegistrationsAreRefused) {
    IPCMsg no_handle{1001, nullptr, callback_a};
    EXPECT_THROW(watcher.RegisterIPCMsg(no_handle), std::logic_error);
    IPCMsg no_callback{1002, "open", nullptr};
    watcher.RegisterIPCMsg(no_callback);  // could never be called: not kept
    EXPECT_TRUE(watcher.registered_msgs.empty());
}

TEST_F(WatcherTest, StopDiscardsQueuedRequestsAndForgetsRegistrations) {
    IPCMsg msg{1001, "open", callback_a};
    watcher.RegisterIPCMsg(msg);
    deliver(watcher, "open", "never");  // queued while nothing dispatches
    watcher.stop();
    EXPECT_TRUE(watcher.request_queue.empty());
    EXPECT_TRUE(watcher.registered_msgs.empty());

    watcher.start();
    deliver(watcher, "open", "unclaimed");  // nothing registered after a restart: it waits
    ASSERT_TRUE(lktest::eventually([&] {
        std::lock_guard<std::mutex> lock(watcher.watcher_mutex);
        return watcher.request_queue.empty();
    }));
    watcher.stop();  // and is discarded with the rest
    watcher.start();
    watcher.RegisterIPCMsg(msg);
    deliver(watcher, "open", "after");
    ASSERT_TRUE(seen_count(1));
    EXPECT_EQ(g_calls.snapshot(), std::vector<std::string>{"a:open:after"});
}

// A primary can only register once it knows it is primary; a request sent
// at that very moment must not be lost for it.
TEST_F(WatcherTest, RequestsWaitBrieflyForTheirHandleToBeRegistered) {
    watcher.start();
    deliver(watcher, "open", "1");
    deliver(watcher, "other", "never registered");
    deliver(watcher, "open", "2");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(g_calls.snapshot().empty());

    IPCMsg msg{1001, "open", callback_a};
    watcher.RegisterIPCMsg(msg);
    deliver(watcher, "open", "3");
    ASSERT_TRUE(seen_count(3));
    EXPECT_EQ(g_calls.snapshot(), (std::vector<std::string>{"a:open:1", "a:open:2", "a:open:3"}));
}

TEST_F(WatcherTest, RequestsNobodyClaimsSoonAfterStartAreDropped) {
    watcher.start();
    deliver(watcher, "late", "too early");
    std::this_thread::sleep_for(1500ms);  // past the time requests may wait
    IPCMsg msg{1001, "late", callback_a};
    watcher.RegisterIPCMsg(msg);
    deliver(watcher, "late", "on time");
    ASSERT_TRUE(seen_count(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(g_calls.snapshot(), std::vector<std::string>{"a:late:on time"});
}

// Whether what an event loop waits for is ready: the descriptor readable,
// or on Windows the event signalled.
bool ready(const IPCWatcher::DispatchHandles& handles) {
#ifdef _WIN32
    return ::WaitForSingleObject(handles.event, 0) == WAIT_OBJECT_0;
#else
    pollfd pfd{handles.fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
#endif
}

// The same second of grace as on the dispatcher thread.
TEST_F(WatcherTest, LoopDispatchKeepsRequestsWaitingBrieflyForTheirHandle) {
    watcher.start();
    const IPCWatcher::DispatchHandles handles = watcher.switch_to_loop_dispatch();
    ASSERT_TRUE(handles.fd >= 0 || handles.event != nullptr);
    deliver(watcher, "open", "1");
    deliver(watcher, "late", "never claimed in time");
    EXPECT_EQ(watcher.dispatch_pending(), 0);
    EXPECT_FALSE(ready(handles)) << "requests waiting for a handle are not pending";

    IPCMsg open{1001, "open", callback_a};
    watcher.RegisterIPCMsg(open);
    EXPECT_TRUE(ready(handles)) << "the registration claimed one";
    EXPECT_EQ(watcher.dispatch_pending(), 1);
    EXPECT_EQ(g_calls.snapshot(), std::vector<std::string>{"a:open:1"});

    std::this_thread::sleep_for(1100ms);  // past the time requests may wait
    EXPECT_EQ(watcher.dispatch_pending(), 0);
    IPCMsg late{1002, "late", callback_a};
    watcher.RegisterIPCMsg(late);
    EXPECT_FALSE(ready(handles)) << "dropped once the second was over";
    EXPECT_EQ(watcher.dispatch_pending(), 0);
}

TEST_F(WatcherTest, StartTwiceLaunchesEachThreadOnce) {
    watcher.start();
    const auto dispatcher = watcher.dispatcher_thread.get_id();
    watcher.start();
    EXPECT_EQ(watcher.dispatcher_thread.get_id(), dispatcher);
    ASSERT_TRUE(lktest::eventually([&] { return watcher.receiver_runs == 1; }));
    watcher.stop();
    watcher.stop();  // a second stop joins nothing
    EXPECT_FALSE(watcher.dispatcher_thread.joinable());
    EXPECT_EQ(watcher.receiver_runs, 1);
}

// A watcher that has no way to send says so, and SendMsg, built on
// send_and_report, returns: neither calls the other for ever.
TEST_F(WatcherTest, AWatcherWithoutASendPathSaysSoInsteadOfRecursing) {
    IPCMsgData request{"open", L"x"};
    EXPECT_NE(watcher.send_and_report(request), "");
    watcher.SendMsg(request);
}

// The core's one send path over a transport's link: whatever fails on the
// way (no link, a link that throws, a record too large, a send refused)
// gives send_and_report its reason, the waiting send outcome -1 and the
// launch no conversation; nothing is awaited after a failed send, and a
// link that works carries the record with its answer token and name mark.
class ScriptedLink : public lk_send::PrimaryLink {
public:
    explicit ScriptedLink(std::string refusal) : refusal_(std::move(refusal)) {}
    lk_reply::ReplyToken answer_token() const override { return kToken; }
    std::optional<uint32_t> name_mark() const override { return 0xC0FFEEu; }
    std::string send(const std::string& record, const lk_reply::Deadline&) override {
        sent.push_back(record);
        return refusal_;
    }
    lk_reply::Answer await_answer(const lk_reply::Deadline&) override {
        ++awaited;
        return lk_reply::Answer{1, "done"};
    }
    std::unique_ptr<lk_launch::Conversation> converse(const lk_reply::Deadline&) override {
        ++awaited;
        return nullptr;
    }

    static constexpr lk_reply::ReplyToken kToken{1, 2, 3, 4, 5, 6, 7, 8};
    static inline std::vector<std::string> sent;
    static inline int awaited = 0;

private:
    std::string refusal_;
};

TEST(SendPath, EveryFailureBecomesTheSendsOutcome) {
    enum class Open { fails,
                      throws,
                      refuses_send,
                      works };
    struct Case {
        Open open;
        std::string data;
        std::string reason;  // send_and_report's
    };
    const std::string too_large(kMaxPayloadSize, 'x');
    const std::vector<Case> cases = {
        {Open::fails, "x", "no channel"},
        {Open::throws, "x", "no memory"},
        {Open::refuses_send, "x", "stayed full"},
        {Open::works, too_large, "the request is larger than " + std::to_string(kMaxPayloadSize) + " bytes"},
        {Open::works, "x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const lk_send::LinkOpener open = [&c](const lk_reply::Deadline&, lk_send::Awaits)
            -> lk_core::Outcome<std::unique_ptr<lk_send::PrimaryLink>> {
            if (c.open == Open::fails) return lk_core::Failed{"no channel"};
            if (c.open == Open::throws) throw std::runtime_error("no memory");
            return std::unique_ptr<lk_send::PrimaryLink>(
                std::make_unique<ScriptedLink>(c.open == Open::refuses_send ? "stayed full" : ""));
        };
        const std::wstring data(c.data.begin(), c.data.end());
        const IPCMsgData msg{"open", data.c_str()};
        ScriptedLink::sent.clear();
        ScriptedLink::awaited = 0;
        const bool delivers = c.reason.empty();

        EXPECT_EQ(lk_send::send_reporting(open, msg), c.reason);
        const lk_reply::Answer answer = lk_send::send_awaiting_answer(open, msg, lk_reply::Clock::now());
        EXPECT_EQ(answer.outcome, delivers ? 1 : -1);
        EXPECT_EQ(lk_send::send_opening_conversation(open, msg, lk_reply::Clock::now()), nullptr);
        EXPECT_EQ(ScriptedLink::awaited, delivers ? 2 : 0);
        if (!delivers) continue;
        ASSERT_EQ(ScriptedLink::sent.size(), 3u);
        EXPECT_EQ(ScriptedLink::sent[0], lk_record::encode(msg, std::nullopt, 0xC0FFEEu));
        EXPECT_EQ(ScriptedLink::sent[1], lk_record::encode(msg, ScriptedLink::kToken, 0xC0FFEEu));
        EXPECT_EQ(ScriptedLink::sent[2], ScriptedLink::sent[1]);
    }
}

// The one rule every transport's receiver follows through queue_record: a
// record that is garbled, too large or not UTF-8 is dropped alone, the next
// one arrives, and only a waiting sender's record gets a way back.
TEST_F(WatcherTest, ReceivedRecordsAreQueuedOrDroppedAloneByOneRule) {
    IPCMsg msg{1001, "open", callback_a};
    watcher.RegisterIPCMsg(msg);
    watcher.start();
    std::atomic<int> routes_made{0};
    // Static: a route the bookkeeping still held at the end must not point
    // into a finished test.
    static std::atomic<int> delivered{0};
    const auto make_route = [&](const lk_reply::ReplyToken&) -> std::unique_ptr<lk_reply::ReplyRoute> {
        ++routes_made;
        return std::make_unique<CountingRoute>(delivered);
    };
    const std::string plain = lk_record::encode(IPCMsgData{"open", L"plain"});
    const std::string bad[] = {
        plain.substr(0, plain.size() - 1),                                         // cut short
        lktest::u32(kMaxPayloadSize + 1) + std::string(kMaxPayloadSize + 1, 'x'),  // too large
        lktest::record_body(lktest::payload("open", "caf\xe9")),                   // not UTF-8
        std::string("\x01"),                                                       // no size
    };
    for (const std::string& record : bad) {
        EXPECT_FALSE(watcher.queue_record(record.data(), record.size(), make_route)) << record.size();
    }
    EXPECT_TRUE(watcher.queue_record(plain.data(), plain.size(), make_route));
    const lk_reply::ReplyToken token{1, 2, 3, 4, 5, 6, 7, 8};
    const std::string awaited = lk_record::encode(IPCMsgData{"open", L"awaited"}, token);
    EXPECT_TRUE(watcher.queue_record(awaited.data(), awaited.size(), make_route));

    ASSERT_TRUE(seen_count(2));
    EXPECT_EQ(g_calls.snapshot(), (std::vector<std::string>{"a:open:plain", "a:open:awaited"}));
    EXPECT_EQ(routes_made, 1);
    EXPECT_TRUE(lktest::eventually([&] { return delivered == 1; })) << "the waiting sender is answered";
}

}  // namespace
