// LK_focus_window's Win32 route with real windows: the top-level window
// titled exactly so becomes the foreground window (Wine's own foreground
// window: it does not move the X server's focus), a minimised one is
// restored, and a title that only contains the text is not a match.
#include <gtest/gtest.h>

#include <thread>

#include "WindowsAppInstance.h"
#include "harness.h"

namespace {

using lkwin::Child;
using namespace std::chrono_literals;

LRESULT CALLBACK plain_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) ::PostQuitMessage(0);
    return ::DefWindowProcW(window, message, wparam, lparam);
}

HWND create_window(const std::wstring& title) {
    static const bool registered = [] {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = plain_window;
        window_class.hInstance = ::GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"LonekeepTestWindow";
        return ::RegisterClassW(&window_class) != 0;
    }();
    if (!registered) return nullptr;
    HWND window = ::CreateWindowW(L"LonekeepTestWindow", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    if (window != nullptr) ::ShowWindow(window, SW_SHOWNORMAL);
    return window;
}

// --helper=window TITLE: shows a window titled TITLE in a process of its
// own until its standard input closes.
int run_window(const std::vector<std::string>& args) {
    HWND window = create_window(lkwin::wide(args.at(0)));
    if (window == nullptr) return 1;
    std::printf("window ready\n");
    std::fflush(stdout);
    std::thread([window] {
        char buffer[16];
        DWORD got = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        }
        ::PostMessageW(window, WM_CLOSE, 0, 0);
    }).detach();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
    return 0;
}
const lkwin::HelperRegistration kWindow("window", run_window);

bool raise(const std::wstring& title) { return WindowsAppInstance().raise_window(title.c_str()); }

HWND window_of_other_process(const std::wstring& title) {
    HWND found = nullptr;
    lktest::eventually([&] { return (found = ::FindWindowW(nullptr, title.c_str())) != nullptr; }, 60s);
    return found;
}

// Two windows of other processes, as a secondary finds them: the user's
// current window and the primary's.
TEST(WindowsFocus, RaisesTheWindowWithExactlyThatTitle) {
    LKWIN_REQUIRE_DISPLAY();
    const std::string current_title = lktest::unique_app_name("Current window");
    const std::string title = lktest::unique_app_name("Focus target");
    auto current_owner = lkwin::helper("window", {current_title});
    auto owner = lkwin::helper("window", {title});
    ASSERT_TRUE(current_owner->wait_for_line("window ready") != "");
    ASSERT_TRUE(owner->wait_for_line("window ready") != "");
    const HWND current = window_of_other_process(lkwin::wide(current_title));
    const HWND target = window_of_other_process(lkwin::wide(title));
    ASSERT_NE(current, nullptr);
    ASSERT_NE(target, nullptr);

    ASSERT_TRUE(raise(lkwin::wide(current_title)));
    EXPECT_EQ(::GetForegroundWindow(), current);
    EXPECT_FALSE(raise(lkwin::wide(title.substr(0, title.size() - 1))));  // a title that only contains it
    EXPECT_FALSE(raise(L"Focus target"));
    EXPECT_EQ(::GetForegroundWindow(), current);

    EXPECT_TRUE(raise(lkwin::wide(title)));
    EXPECT_EQ(::GetForegroundWindow(), target);
}

TEST(WindowsFocus, RestoresAMinimisedWindow) {
    LKWIN_REQUIRE_DISPLAY();
    const std::string title = lktest::unique_app_name("Minimised target");
    auto owner = lkwin::helper("window", {title});
    ASSERT_TRUE(owner->wait_for_line("window ready") != "");
    const HWND target = window_of_other_process(lkwin::wide(title));
    ASSERT_NE(target, nullptr);
    ::ShowWindow(target, SW_MINIMIZE);
    ASSERT_TRUE(lktest::eventually([&] { return ::IsIconic(target) != FALSE; }, 60s));

    EXPECT_TRUE(raise(lkwin::wide(title)));
    EXPECT_TRUE(lktest::eventually([&] { return ::IsIconic(target) == FALSE; }, 60s));
    EXPECT_EQ(::GetForegroundWindow(), target);
}

TEST(WindowsFocus, NoWindowNoFocus) {
    EXPECT_FALSE(raise(lkwin::wide(lktest::unique_app_name("No such window"))));
    EXPECT_FALSE(raise(L""));
}

}  // namespace
