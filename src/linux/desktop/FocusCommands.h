// Internal to Lonekeep, not API: the command lines that ask swaymsg, hyprctl,
// wmctrl and xdotool to focus a window, and how their outcome is read.
#pragma once

#include <string>
#include <string_view>

#include "FocusDeadline.h"
#include "HelperProcess.h"

namespace lk_focus {

// The programs' own messages would only clutter the application's terminal.
inline constexpr std::string_view kDiscardOutput = " > /dev/null 2>&1";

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

// One shell word that reaches the program byte for byte: inside single quotes
// the shell expands nothing, so only a single quote itself needs care (close
// the quotes, add an escaped quote, reopen).
inline std::string single_quoted(const std::string& text) {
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

// xdotool and Hyprland read the title as a regular expression (POSIX
// extended and RE2). A backslash before each of these makes it literal; the
// braces included, or "{2}" in a title would count repetitions.
inline std::string pattern_escaped(const std::string& text) {
    constexpr std::string_view operators = "^$.[]{}*+?()|\\";
    return with_backslashes(text, [&](unsigned char c) {
        return operators.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// The whole title and nothing else: unanchored, "Notes" would also pick
// "Meeting Notes - Editor".
inline std::string exact_pattern(const std::string& text) {
    return "^" + pattern_escaped(text) + "$";
}

inline bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// sway reads a criteria value as a regular expression. A backslash before any
// ASCII punctuation or control byte makes it literal, and before a double
// quote also keeps the quoted value from ending early. Letters and digits stay
// bare because an escaped one names a class (\d, \w); blanks stay bare so the
// title reads as it is; bytes of multi-byte UTF-8 characters pass unchanged.
inline std::string sway_title_escaped(const std::string& text) {
    return with_backslashes(text, [](unsigned char c) {
        return c < 0x80 && c != ' ' && !is_ascii_alnum(c);
    });
}

inline std::string swaymsg_focus_command(const std::string& title) {
    // Anchored: an unanchored expression would also pick a longer title.
    const std::string criteria = "[title=\"^" + sway_title_escaped(title) + "$\"] focus";
    return "swaymsg " + single_quoted(criteria) + std::string(kDiscardOutput);
}

inline std::string hyprctl_focus_command(const std::string& title) {
    return "hyprctl dispatch focuswindow " + single_quoted("title:" + exact_pattern(title)) +
           std::string(kDiscardOutput);
}

// -F: the title as it is, case included; without it wmctrl takes any title
// that contains the text, ignoring case.
inline std::string wmctrl_focus_command(const std::string& title) {
    return "wmctrl -F -a " + single_quoted(title) + std::string(kDiscardOutput);
}

inline std::string xdotool_focus_command(const std::string& title) {
    return "xdotool search --onlyvisible --name " + single_quoted(exact_pattern(title)) +
           " windowactivate --sync" + std::string(kDiscardOutput);
}

// One helper, within its share of the request's time and without the
// single-instance lock (lock_fd, -1 when there is none). Success is an exit
// status of 0; a signal, 127 (not installed) and the deadline are failures.
inline bool run_command(const std::string& command_line, const Deadline& deadline,
                        int lock_fd = -1) {
    return lk_helper::run_shell_command(command_line, deadline.step(), lock_fd);
}

}  // namespace lk_focus
