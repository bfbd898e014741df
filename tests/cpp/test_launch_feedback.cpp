// Launch feedback of a forwarded launch on X11: a launch the primary
// finished counts as handled, so the later launch leaves ending its
// DESKTOP_STARTUP_ID to the primary's window; one the primary did not take
// ends it on its way out, as any quitting secondary does.
#include <gtest/gtest.h>

#include "Lonekeep.h"
#include "focus_support.h"
#include "test_helpers.h"
// Xlib's macros (None, Bool) after GoogleTest, whose names they would replace.
#include "fake_wm.h"

namespace {

void finish_at_once(LKLaunch* launch) { LK_launch_finish(launch, 0); }

TEST(LaunchFeedback, FinishedLaunchLeavesEndingTheFeedbackToThePrimary) {
    LK_REQUIRE_DESKTOP(lktest::XvfbServer::installed(), "Xvfb is not installed");
    lktest::XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    lktest::ScopedEnv env;
    env.unset("WAYLAND_DISPLAY");
    env.set("DISPLAY", server.display());
    lktest::XConnection launcher(server.display());
    ASSERT_TRUE(launcher.ok());
    launcher.select_root_events(PropertyChangeMask);
    const Atom begin = launcher.atom("_NET_STARTUP_INFO_BEGIN");

    const std::string name = lktest::unique_app_name("launch-feedback");
    lktest::AppCleanup cleanup(name);
    LK_init(name.c_str(), nullptr, false);
    ASSERT_TRUE(LK_is_primary_instance());
    LK_set_launch_handler(finish_at_once);
    env.set("DESKTOP_STARTUP_ID", "launcher-1_TIME42");
    const std::vector<std::string> later{LK_LAUNCH_PEER_PATH, name, "--forward", "30000", "--", "app"};

    EXPECT_EQ(lktest::run_and_capture(later), "launch-result 0\n");
    EXPECT_TRUE(launcher.received_client_messages(begin).empty()) << "the primary's window ends it";

    LK_set_launch_handler(nullptr);
    EXPECT_EQ(lktest::run_and_capture(later), "launch-result -2\n");
    EXPECT_FALSE(launcher.received_client_messages(begin).empty()) << "nobody else ends it";
    LK_release();
}

}  // namespace
