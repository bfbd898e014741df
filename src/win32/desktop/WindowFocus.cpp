#include "WindowFocus.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "LazyLibraries.h"

namespace lk_desktop {

namespace {

using namespace std::chrono_literals;

// The switch completes once the window's thread has handled its activation,
// which takes a moment when that thread is busy: a budget like that of the
// other platforms' routes.
constexpr auto kForegroundBudget = 2s;
constexpr auto kForegroundPoll = 10ms;

struct TitleSearch {
    const User32& user32;
    const wchar_t* title;
    HWND found = nullptr;
};

std::wstring window_title(const User32& user32, HWND window) {
    const int length = user32.GetWindowTextLengthW(window);
    if (length <= 0) return {};
    std::wstring title(static_cast<size_t>(length) + 1, L'\0');
    const int copied = user32.GetWindowTextW(window, title.data(), length + 1);
    title.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
    return title;
}

BOOL CALLBACK match_title(HWND window, LPARAM search_address) {
    auto* search = reinterpret_cast<TitleSearch*>(search_address);
    if (window_title(search->user32, window) != search->title) return TRUE;
    search->found = window;
    return FALSE;  // found: stop enumerating
}

HWND find_top_level_window(const User32& user32, const wchar_t* title) {
    TitleSearch search{user32, title};
    user32.EnumWindows(match_title, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

bool raise_window_titled(const wchar_t* title) {
    const User32* const user32 = lk_desktop::user32();
    if (user32 == nullptr) return false;
    const HWND window = find_top_level_window(*user32, title);
    if (window == nullptr) return false;
    // The window's own process may bring itself forward too (the primary
    // handling the activation request): it gets the rights this launch has.
    DWORD owner = 0;
    user32->GetWindowThreadProcessId(window, &owner);
    if (owner != 0) user32->AllowSetForegroundWindow(owner);
    if (user32->IsIconic(window)) user32->ShowWindow(window, SW_RESTORE);
    user32->SetForegroundWindow(window);
    const auto give_up_at = std::chrono::steady_clock::now() + kForegroundBudget;
    while (user32->GetForegroundWindow() != window) {
        if (std::chrono::steady_clock::now() >= give_up_at) return false;
        std::this_thread::sleep_for(kForegroundPoll);
    }
    return true;
}

}  // namespace lk_desktop
