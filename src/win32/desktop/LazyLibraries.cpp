#include "LazyLibraries.h"

namespace lk_win32 {

namespace {

// GetProcAddress gives a generic function pointer; the cast through
// void (*)() says that the type is known to be right.
template <typename Function>
bool find(HMODULE library, const char* name, Function& out) {
    out = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(library, name)));
    return out != nullptr;
}

// Loaded once and kept: the functions stay valid while the process lives.
HMODULE system_library(const wchar_t* name) {
    return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

User32 load_user32() {
    User32 functions;
    const HMODULE library = system_library(L"user32.dll");
    if (library == nullptr) return functions;
    const bool all = find(library, "AllowSetForegroundWindow", functions.AllowSetForegroundWindow) &&
                     find(library, "EnumWindows", functions.EnumWindows) &&
                     find(library, "GetForegroundWindow", functions.GetForegroundWindow) &&
                     find(library, "GetWindowTextLengthW", functions.GetWindowTextLengthW) &&
                     find(library, "GetWindowTextW", functions.GetWindowTextW) &&
                     find(library, "GetWindowThreadProcessId", functions.GetWindowThreadProcessId) &&
                     find(library, "IsIconic", functions.IsIconic) &&
                     find(library, "SetForegroundWindow", functions.SetForegroundWindow) &&
                     find(library, "ShowWindow", functions.ShowWindow);
    return all ? functions : User32{};
}

}  // namespace

const User32* user32() {
    static const User32 functions = load_user32();
    return functions.ShowWindow != nullptr ? &functions : nullptr;
}

CommandLineToArgv command_line_to_argv() {
    static const CommandLineToArgv function = [] {
        CommandLineToArgv found = nullptr;
        const HMODULE library = system_library(L"shell32.dll");
        return library != nullptr && find(library, "CommandLineToArgvW", found) ? found : nullptr;
    }();
    return function;
}

}  // namespace lk_win32
