// Internal to Lonekeep, not API: the command lines that ask swaymsg, hyprctl,
// wmctrl and xdotool to focus a window, and how their outcome is read.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <string_view>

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

// Inside double quotes the shell still interprets these four characters.
inline std::string double_quote_escaped(const std::string& text) {
    return with_backslashes(text, [](unsigned char c) {
        return c == '"' || c == '$' || c == '\\' || c == '`';
    });
}

// xdotool reads the name as a regular expression; these are its operators.
inline std::string pattern_escaped(const std::string& text) {
    constexpr std::string_view operators = "^$.[]*+?()|\\";
    return with_backslashes(text, [&](unsigned char c) {
        return operators.find(static_cast<char>(c)) != std::string_view::npos;
    });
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
    return "hyprctl dispatch focuswindow \"title:" + double_quote_escaped(title) + "\"" +
           std::string(kDiscardOutput);
}

inline std::string wmctrl_focus_command(const std::string& title) {
    return "wmctrl -a " + single_quoted(title) + std::string(kDiscardOutput);
}

inline std::string xdotool_focus_command(const std::string& title) {
    return "xdotool search --onlyvisible --name " + single_quoted(pattern_escaped(title)) +
           " windowactivate --sync" + std::string(kDiscardOutput);
}

// Success is a shell that exited normally with status 0; -1 (no shell), a
// signal, and 127 (program not installed) are all failures.
inline bool command_succeeded(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool run_command(const std::string& command_line) {
    return command_succeeded(std::system(command_line.c_str()));
}

}  // namespace lk_focus
