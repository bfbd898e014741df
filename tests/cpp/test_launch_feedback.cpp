// Launch feedback of a forwarded launch on X11: the launcher's busy cursor
// ends once for every launch. A launch the primary finished is ended by the
// primary (whatever its toolkit does with the id), so the later launch says
// nothing; one the primary did not take is ended by the later launch on its
// way out, as any quitting secondary's is.
#include <gtest/gtest.h>

#include "Lonekeep.h"
#include "focus_support.h"
#include "test_helpers.h"
// Xlib's macros (None, Bool) after GoogleTest, whose names they would replace.
#include "fake_wm.h"

namespace {

void finish_at_once(LKLaunch* launch) { LK_launch_finish(launch, 0); }

TEST(LaunchFeedback, EveryForwardedLaunchEndsItsFeedbackOnce) {
    LK_REQUIRE_DESKTOP(lktest::XvfbServer::installed(), "Xvfb is not installed");
    lktest::XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    lktest::ScopedEnv env;
    env.unset("WAYLAND_DISPLAY");
    env.set("DISPLAY", server.display());
    lktest::XConnection launcher(server.display());
    ASSERT_TRUE(launcher.ok());
    launcher.select_root_events(PropertyChangeMask);
    const std::vector<std::string> ended{R"(remove: ID="launcher-1_TIME42")"};

    const std::string name = lktest::unique_app_name("launch-feedback");
    lktest::AppCleanup cleanup(name);
    LK_init(name.c_str(), nullptr, false);
    ASSERT_TRUE(LK_is_primary_instance());
    LK_set_launch_handler(finish_at_once);
    env.set("DESKTOP_STARTUP_ID", "launcher-1_TIME42");
    const std::vector<std::string> later{LK_LAUNCH_PEER_PATH, name, "--forward", "30000", "--", "app"};

    EXPECT_EQ(lktest::run_and_capture(later), "launch-result 0\n");
    // The primary ends it on its dispatcher thread, just after the finish.
    std::vector<std::string> from_primary;
    lktest::eventually([&] {
        for (const std::string& message : launcher.startup_messages()) from_primary.push_back(message);
        return !from_primary.empty();
    });
    EXPECT_EQ(from_primary, ended) << "the primary ends a launch it finished";

    LK_set_launch_handler(nullptr);
    EXPECT_EQ(lktest::run_and_capture(later), "launch-result -2\n");
    EXPECT_EQ(launcher.startup_messages(), ended) << "the later launch ends one nobody took";
    LK_release();
}

}  // namespace
