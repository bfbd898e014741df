/*
 * Looks up user32 and shell32 functions by name at run time and hands them out as tables of
 * pointers, each filled by its own function through load_once.
 */
#include "LazyLibraries.h"

#include "LazyLibrary.h"

namespace lk_desktop {

namespace {

// All or nothing: the chain stops at the first name not found and returns false, leaving later
// pointers null, so a partly filled table must not be used.
bool fill_user32(User32& functions) {
    const lk_lazy::Library library("user32.dll");
    return library.find("AllowSetForegroundWindow", functions.AllowSetForegroundWindow) &&
           library.find("EnumWindows", functions.EnumWindows) &&
           library.find("GetForegroundWindow", functions.GetForegroundWindow) &&
           library.find("GetWindowTextLengthW", functions.GetWindowTextLengthW) &&
           library.find("GetWindowTextW", functions.GetWindowTextW) &&
           library.find("GetWindowThreadProcessId", functions.GetWindowThreadProcessId) &&
           library.find("IsIconic", functions.IsIconic) &&
           library.find("SetForegroundWindow", functions.SetForegroundWindow) &&
           library.find("ShowWindow", functions.ShowWindow);
}

struct Shell32 {
    CommandLineToArgv CommandLineToArgvW = nullptr;
};

bool fill_shell32(Shell32& functions) {
    return lk_lazy::Library("shell32.dll").find("CommandLineToArgvW", functions.CommandLineToArgvW);
}

}  // namespace

const User32* user32() { return lk_lazy::load_once<User32>(fill_user32); }

CommandLineToArgv command_line_to_argv() {
    const Shell32* const functions = lk_lazy::load_once<Shell32>(fill_shell32);
    // The table itself may be null, so it is tested before its member is read; program_arguments
    // then falls back to argv.
    return functions != nullptr ? functions->CommandLineToArgvW : nullptr;
}

}  // namespace lk_desktop
