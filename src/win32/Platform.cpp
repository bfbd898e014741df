// What the front and the tool need of Windows besides the transport.
#include "Platform.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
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
    const lk_desktop::CommandLineToArgv split = lk_desktop::command_line_to_argv();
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

namespace {

// The command line's arguments as UTF-16, or none.
std::vector<std::wstring> command_line_arguments() {
    std::vector<std::wstring> out;
    const lk_desktop::CommandLineToArgv split = lk_desktop::command_line_to_argv();
    if (split == nullptr) return out;
    int count = 0;
    const UniqueLocal<wchar_t*> arguments(split(::GetCommandLineW(), &count));
    for (int i = 0; arguments && i < count; ++i) out.emplace_back(arguments.get()[i]);
    return out;
}

// text in the ANSI code page, as the C runtime hands it to main.
std::string in_ansi_code_page(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    out.pop_back();
    return out;
}

}  // namespace

// main's argv holds the command line in the ANSI code page, which loses
// what it cannot show: when argv is main's (the same arguments in that code
// page), the command line's own UTF-16 goes instead, as UTF-8.
std::vector<std::string> launch_arguments(int argc, const char* const* argv) {
    std::vector<std::string> given;
    for (int i = 0; i < argc; ++i) given.emplace_back(argv[i] != nullptr ? argv[i] : "");
    const std::vector<std::wstring> line = command_line_arguments();
    if (line.size() != given.size()) return given;
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (in_ansi_code_page(line[i]) != given[i]) return given;
        std::string utf8;
        lk_utf8::encode(line[i].c_str(), utf8, lk_utf8::Flawed::replace, lk_utf8::Wide::utf16);
        out.push_back(std::move(utf8));
    }
    return out;
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> out;
    wchar_t* const block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        std::string utf8;
        lk_utf8::encode(entry, utf8, lk_utf8::Flawed::replace, lk_utf8::Wide::utf16);
        // Entries such as "=C:=C:\\" keep the current folder of each drive.
        if (entry[0] != L'=') out.push_back(std::move(utf8));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

bool raise_window(const wchar_t* title) {
    return title != nullptr && *title != L'\0' && lk_desktop::raise_window_titled(title);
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
