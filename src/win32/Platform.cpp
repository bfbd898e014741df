// What the front and the tool need of Windows besides the transport.
#include "Platform.h"

#include <windows.h>

#include <atomic>
#include <exception>

#include "LazyLibraries.h"
#include "UniqueHandle.h"
#include "WindowFocus.h"
#include "utf8.h"

namespace lk_platform {

namespace {

// Windows has no fork: every process that holds the library's objects is
// the one that called LK_init.
std::atomic<bool> init_called{false};

}  // namespace

int current_process_id() { return static_cast<int>(::GetCurrentProcessId()); }

void remember_init_process() { init_called = true; }

bool in_init_process() { return init_called; }

// Windows launchers hand no token: the right to come forward travels with
// AllowSetForegroundWindow, which a secondary's LK_focus_window gives the
// window's process.
std::wstring launch_token_payload() { return std::wstring(); }

void launch_token_handed_over() {}

// The system ends a launch's busy cursor itself when the process ends.
void end_launch_feedback() {}

void end_handled_launch(const std::wstring&) {}

std::vector<std::string> program_arguments(int argc, char** argv) {
    const lk_win32::CommandLineToArgv split = lk_win32::command_line_to_argv();
    if (split == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
    int count = 0;
    const UniqueLocal<wchar_t*> arguments(split(::GetCommandLineW(), &count));
    std::vector<std::string> out;
    for (int i = 1; arguments && i < count; ++i) {
        std::string utf8;
        // A lone surrogate (no text) comes through as U+FFFD.
        lk_utf8::encode(arguments.get()[i], utf8, lk_utf8::Flawed::replace, lk_utf8::Wide::utf16);
        out.push_back(std::move(utf8));
    }
    return out;
}

bool raise_window(const wchar_t* title) {
    return title != nullptr && *title != L'\0' && lk_win32::raise_window_titled(title);
}

std::string call_catching_exceptions(const std::function<void()>& body) {
    try {
        body();
        return std::string();
    } catch (const std::exception& error) {
        const std::string what = error.what();
        return what.empty() ? "an exception without a message" : what;
    } catch (...) {
        return std::string("an exception that is not a std::exception");
    }
}

}  // namespace lk_platform
