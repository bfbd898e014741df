// Delivery on a Windows message loop, as an application writes it:
// MsgWaitForMultipleObjects on LK_get_dispatch_event's event beside the
// thread's window messages, while LK_get_dispatch_fd has no descriptor to
// give. The test process is the primary itself. What loop dispatch does on
// every platform: LoopTest in tests/cpp/test_loop.cpp.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "Lonekeep.h"
#include "test_helpers.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> g_received;

void on_open(const IPCMsgData* request) { g_received.push_back(public_platform_wchar_to_utf8_string(request->msg_data)); }

TEST(WindowsLoop, MessageLoopWakesForRequests) {
    const std::string name = lktest::unique_app_name("msgwait");
    LK_init(name.c_str(), nullptr, false);
    static IPCMsg open_msg;
    LK_create_IPCMsg(&open_msg, "open", on_open);
    LK_register_msg(&open_msg);
    HANDLE event = LK_get_dispatch_event();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(LK_get_dispatch_fd(), -1) << "no descriptors on Windows";
    lktest::Child secondary(lktest::peer_args(name, {"--send", "open", "woke"}));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (g_received.empty() && std::chrono::steady_clock::now() < deadline) {
        if (::MsgWaitForMultipleObjects(1, &event, FALSE, 1000, QS_ALLINPUT) == WAIT_OBJECT_0) LK_dispatch_pending();
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    }
    EXPECT_EQ(g_received, std::vector<std::string>{"woke"});
    LK_release();
}

}  // namespace
