// examples/windows: the first launch shows its window; a later launch hands
// over its arguments, brings that window to the front and exits with 0.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using lkwin::Child;

constexpr wchar_t kTitle[] = L"Lonekeep Windows example";

TEST(WindowsExample, LaterLaunchForwardsItsArgumentsAndRaisesTheWindow) {
    LKWIN_REQUIRE_DISPLAY();
    const std::string name = lkwin::unique_app_name("example");
    const std::map<std::string, std::string> env{{"LONEKEEP_EXAMPLE_NAME", name}};
    const std::wstring example = lkwin::windows_path(LK_EXAMPLE_PATH);
    Child first(example, {}, env);
    ASSERT_TRUE(first.out().until("ready"));
    HWND window = nullptr;
    ASSERT_TRUE(lkwin::wait_until([&] { return (window = ::FindWindowW(nullptr, kTitle)) != nullptr; }));

    Child later(example, {"a.txt", "b c.txt"}, env);
    EXPECT_EQ(later.wait(), 0u);
    EXPECT_EQ(first.out().until("open "), "open a.txt");
    EXPECT_EQ(first.out().until("open "), "open b c.txt");
    EXPECT_TRUE(lkwin::wait_until([&] { return ::GetForegroundWindow() == window; }));

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(first.wait(), 0u);
}

}  // namespace
