// Internal to Lonekeep, not API: user32.dll and shell32.dll, loaded on first
// use. Only window focus and the tool's command line need them, and loading
// user32 costs a process start as much again under Wine (it sets up the
// graphics driver): a secondary that only sends never loads them, as on
// Linux a secondary never loads libxcb or libdbus-1.
#pragma once

// windows.h first: shellapi.h builds on its types.
#include <windows.h>

#include <shellapi.h>

namespace lk_desktop {

struct User32 {
    decltype(&::AllowSetForegroundWindow) AllowSetForegroundWindow = nullptr;
    decltype(&::EnumWindows) EnumWindows = nullptr;
    decltype(&::GetForegroundWindow) GetForegroundWindow = nullptr;
    decltype(&::GetWindowTextLengthW) GetWindowTextLengthW = nullptr;
    decltype(&::GetWindowTextW) GetWindowTextW = nullptr;
    decltype(&::GetWindowThreadProcessId) GetWindowThreadProcessId = nullptr;
    decltype(&::IsIconic) IsIconic = nullptr;
    decltype(&::SetForegroundWindow) SetForegroundWindow = nullptr;
    decltype(&::ShowWindow) ShowWindow = nullptr;
};

// user32's functions, or null when the library or one of them is missing.
const User32* user32();

// shell32's CommandLineToArgvW, or null when it is missing.
using CommandLineToArgv = decltype(&::CommandLineToArgvW);
CommandLineToArgv command_line_to_argv();

}  // namespace lk_desktop
