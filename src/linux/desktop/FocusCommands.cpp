/*
 * Builds an argument list for each focus tool and runs the tools in turn until one exits with
 * status 0. The title is escaped to suit each tool's matching, and goes to wmctrl as it is. The
 * tools share one Deadline, so a slow first one leaves less time for the next.
 */
#include "FocusCommands.h"

#include <cstdlib>
#include <string_view>

#include "HelperProcess.h"

namespace lk_focus {

namespace {

// The predicate gets an unsigned char, so bytes of multi-byte characters compare as 0x80 and above
// and not as negative numbers.
template <typename NeedsBackslash>
std::string with_backslashes(const std::string& text, NeedsBackslash needs_backslash) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        if (needs_backslash(static_cast<unsigned char>(c))) out += '\\';
        out += c;
    }
    return out;
}

// Spelled out because isalnum() depends on the locale.
bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// "a.b (1)" becomes "a\.b \(1\)"; blanks, letters and bytes above ASCII stay as they are.
std::string pattern_escaped(const std::string& text) {
    constexpr std::string_view operators = "^$.[]{}*+?()|\\";
    return with_backslashes(text, [&](unsigned char c) {
        return operators.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

std::string exact_pattern(const std::string& text) { return "^" + pattern_escaped(text) + "$"; }

// Escapes more than pattern_escaped does: "a-b" becomes "a\-b", where the other leaves the hyphen
// bare.
std::string sway_title_escaped(const std::string& text) {
    return with_backslashes(text, [](unsigned char c) {
        return c < 0x80 && c != ' ' && !is_ascii_alnum(c);
    });
}

Command swaymsg_focus_command(const std::string& title) {
    // Anchored: an unanchored expression would also pick a longer title.
    return {"swaymsg", "[title=\"^" + sway_title_escaped(title) + "$\"] focus"};
}

Command hyprctl_focus_command(const std::string& title) {
    return {"hyprctl", "dispatch", "focuswindow", "title:" + exact_pattern(title)};
}

Command wmctrl_focus_command(const std::string& title) { return {"wmctrl", "-F", "-a", title}; }

// --sync makes xdotool wait until the window is active, which may never happen; the time limit in
// run_command ends that wait.
Command xdotool_focus_command(const std::string& title) {
    return {"xdotool", "search", "--onlyvisible", "--name", exact_pattern(title),
            "windowactivate", "--sync"};
}

bool run_command(const Command& command, const Deadline& deadline, int lock_fd) {
    // With no time left run_program gets zero and returns false without starting anything.
    return lk_helper::run_program(command, deadline.remaining(kOneStep), lock_fd);
}

bool focus_with_compositor_tools(const std::string& title, const Deadline& deadline, int lock_fd) {
    if (run_command(swaymsg_focus_command(title), deadline, lock_fd)) return true;
    return run_command(hyprctl_focus_command(title), deadline, lock_fd);
}

bool focus_with_generic_tools(const std::string& title, const Deadline& deadline, int lock_fd) {
    if (run_command(wmctrl_focus_command(title), deadline, lock_fd)) return true;
    if (std::getenv("DISPLAY") == nullptr) return false;
    return run_command(xdotool_focus_command(title), deadline, lock_fd);
}

}  // namespace lk_focus
