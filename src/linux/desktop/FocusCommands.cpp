#include "FocusCommands.h"

#include <cstdlib>
#include <string_view>

#include "HelperProcess.h"

namespace lk_focus {

namespace {

// The programs' own messages would only clutter the application's terminal.
constexpr std::string_view kDiscardOutput = " > /dev/null 2>&1";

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

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string single_quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string pattern_escaped(const std::string& text) {
    constexpr std::string_view operators = "^$.[]{}*+?()|\\";
    return with_backslashes(text, [&](unsigned char c) {
        return operators.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

std::string exact_pattern(const std::string& text) { return "^" + pattern_escaped(text) + "$"; }

std::string sway_title_escaped(const std::string& text) {
    return with_backslashes(text, [](unsigned char c) {
        return c < 0x80 && c != ' ' && !is_ascii_alnum(c);
    });
}

std::string swaymsg_focus_command(const std::string& title) {
    // Anchored: an unanchored expression would also pick a longer title.
    const std::string criteria = "[title=\"^" + sway_title_escaped(title) + "$\"] focus";
    return "swaymsg " + single_quoted(criteria) + std::string(kDiscardOutput);
}

std::string hyprctl_focus_command(const std::string& title) {
    return "hyprctl dispatch focuswindow " + single_quoted("title:" + exact_pattern(title)) +
           std::string(kDiscardOutput);
}

std::string wmctrl_focus_command(const std::string& title) {
    return "wmctrl -F -a " + single_quoted(title) + std::string(kDiscardOutput);
}

std::string xdotool_focus_command(const std::string& title) {
    return "xdotool search --onlyvisible --name " + single_quoted(exact_pattern(title)) +
           " windowactivate --sync" + std::string(kDiscardOutput);
}

bool run_command(const std::string& command_line, const Deadline& deadline, int lock_fd) {
    return lk_helper::run_shell_command(command_line, deadline.step(), lock_fd);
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
