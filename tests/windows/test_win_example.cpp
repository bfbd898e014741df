// examples/windows: the first launch shows its window; a later launch hands
// over its arguments, brings that window to the front and exits with 0.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using lktest::Child;
using namespace std::chrono_literals;

constexpr wchar_t kTitle[] = L"Lonekeep Windows example";

TEST(WindowsExample, LaterLaunchForwardsItsArgumentsAndRaisesTheWindow) {
    LKWIN_REQUIRE_DISPLAY();
    lktest::Spawn named;
    named.env = {{"LONEKEEP_EXAMPLE_NAME", lktest::unique_app_name("example")}};
    Child first({LK_EXAMPLE_PATH}, named);
    ASSERT_NE(first.wait_for_line("ready"), "");
    HWND window = nullptr;
    ASSERT_TRUE(lktest::eventually([&] { return (window = ::FindWindowW(nullptr, kTitle)) != nullptr; }, 60s));

    Child later({LK_EXAMPLE_PATH, "a.txt", "b c.txt"}, named);
    EXPECT_EQ(later.wait_exit(), 0);
    EXPECT_EQ(first.wait_for_lines("open ", 2), (std::vector<std::string>{"open a.txt", "open b c.txt"}));
    EXPECT_TRUE(lktest::eventually([&] { return ::GetForegroundWindow() == window; }, 60s));

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.wait_exit(), 0);
}

}  // namespace
