// Delivery on a Windows event loop: LK_get_dispatch_event's manual-reset
// event is signalled exactly while requests wait, LK_dispatch_pending runs
// them on the calling thread, and LK_get_dispatch_fd has no descriptor to
// give. The test process is the primary itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include <chrono>

#include "Lonekeep.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;

std::vector<std::string> g_received;
DWORD g_callback_thread = 0;

void on_open(const IPCMsgData* request) {
    g_received.push_back(request->msg_data ? std::string(request->msg_data, request->msg_data + wcslen(request->msg_data))
                                           : std::string());
    g_callback_thread = ::GetCurrentThreadId();
}

bool signalled(HANDLE event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Sends from a secondary process and waits until it has ended, so that
// nothing more arrives while the test looks at the event.
void send_from_secondary(const std::string& name, const std::vector<std::string>& texts) {
    std::vector<std::string> options;
    for (const std::string& text : texts) options.insert(options.end(), {"--send", "open", text});
    Child secondary(lktest::peer_args(name, options));
    ASSERT_EQ(secondary.wait_exit(), 0);
}

TEST(WindowsLoop, EventIsSignalledExactlyWhileRequestsWait) {
    EXPECT_EQ(LK_get_dispatch_event(), nullptr);  // before LK_init
    EXPECT_EQ(LK_get_dispatch_fd(), -1);
    const std::string name = lktest::unique_app_name("loop");
    LK_init(name.c_str(), nullptr, false);
    ASSERT_TRUE(LK_is_primary_instance());
    static IPCMsg open_msg;
    LK_create_IPCMsg(&open_msg, "open", on_open);
    LK_register_msg(&open_msg);

    EXPECT_EQ(LK_get_dispatch_fd(), -1);  // no descriptors on Windows
    const HANDLE event = LK_get_dispatch_event();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(LK_get_dispatch_event(), event);
    EXPECT_FALSE(signalled(event));
    EXPECT_EQ(LK_dispatch_pending(), 0);

    send_from_secondary(name, {"a"});
    ASSERT_EQ(::WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(signalled(event));  // manual reset: still set for the next wait
    EXPECT_EQ(LK_dispatch_pending(), 1);
    EXPECT_FALSE(signalled(event));
    EXPECT_EQ(g_callback_thread, ::GetCurrentThreadId());

    send_from_secondary(name, {"b", "c", "d"});
    const auto all_four_ran = [&] {
        // Requests may reach the queue one by one; each call runs what waits.
        if (g_received.size() < 4 && signalled(event)) LK_dispatch_pending();
        return g_received.size() == 4;
    };
    ASSERT_TRUE(lktest::eventually(all_four_ran, 60s));
    EXPECT_FALSE(signalled(event));
    EXPECT_EQ(g_received, (std::vector<std::string>{"a", "b", "c", "d"}));

    LK_release();
    EXPECT_EQ(LK_get_dispatch_event(), nullptr);
    EXPECT_EQ(LK_dispatch_pending(), 0);
}

// The same loop as an application writes it: MsgWaitForMultipleObjects on the
// event beside the thread's window messages.
TEST(WindowsLoop, MessageLoopWakesForRequests) {
    const std::string name = lktest::unique_app_name("msgwait");
    g_received.clear();
    LK_init(name.c_str(), nullptr, false);
    static IPCMsg open_msg;
    LK_create_IPCMsg(&open_msg, "open", on_open);
    LK_register_msg(&open_msg);
    HANDLE event = LK_get_dispatch_event();
    ASSERT_NE(event, nullptr);
    Child secondary(lktest::peer_args(name, {"--send", "open", "woke"}));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (g_received.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::MsgWaitForMultipleObjects(1, &event, FALSE, 1000, QS_ALLINPUT) == WAIT_OBJECT_0) LK_dispatch_pending();
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    }
    EXPECT_EQ(g_received, std::vector<std::string>{"woke"});
    LK_release();
}

TEST(WindowsLoop, SecondaryHasNoEvent) {
    const std::string name = lktest::unique_app_name("noevent");
    auto primary = lktest::start_primary(name, {"--hold"});
    LK_init(name.c_str(), nullptr, false);
    EXPECT_FALSE(LK_is_primary_instance());
    EXPECT_EQ(LK_get_dispatch_event(), nullptr);
    EXPECT_EQ(LK_dispatch_pending(), 0);
    wchar_t* reply = reinterpret_cast<wchar_t*>(1);
    IPCMsgData request{"nobody-listens", L"x"};
    // Held through the primary's first second, then "no handler".
    EXPECT_EQ(LK_send_msg_request_wait(&request, 60000, &reply), 0);
    EXPECT_EQ(reply, nullptr);
    LK_release();
    EXPECT_EQ(LK_send_msg_request_wait(&request, 1000, &reply), -1);  // after LK_release
}

}  // namespace
