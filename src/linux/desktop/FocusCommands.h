// Internal to Lonekeep, not API: the argument lists that ask swaymsg,
// hyprctl, wmctrl and xdotool to focus a window, and how their outcome is
// read. Each program gets the title as one argument, byte for byte; no shell
// reads it.
#pragma once

#include <string>
#include <vector>

#include "FocusDeadline.h"

namespace lk_focus {

using Command = std::vector<std::string>;

// xdotool and Hyprland read the title as a regular expression (POSIX
// extended and RE2). A backslash before each of these makes it literal; the
// braces included, or "{2}" in a title would count repetitions.
std::string pattern_escaped(const std::string& text);

// The whole title and nothing else: unanchored, "Notes" would also pick
// "Meeting Notes - Editor".
std::string exact_pattern(const std::string& text);

// sway reads a criteria value as a regular expression. A backslash before any
// ASCII punctuation or control byte makes it literal, and before a double
// quote also keeps the quoted value from ending early. Letters and digits stay
// bare because an escaped one names a class (\d, \w); blanks stay bare so the
// title reads as it is; bytes of multi-byte UTF-8 characters pass unchanged.
std::string sway_title_escaped(const std::string& text);

Command swaymsg_focus_command(const std::string& title);
Command hyprctl_focus_command(const std::string& title);
// -F: the title as it is, case included; without it wmctrl takes any title
// that contains the text, ignoring case.
Command wmctrl_focus_command(const std::string& title);
Command xdotool_focus_command(const std::string& title);

// One helper, within its share of the request's time and without the
// single-instance lock (lock_fd, -1 when there is none). Success is an exit
// status of 0; a signal, a program that cannot be started and the deadline
// are failures.
bool run_command(const Command& command, const Deadline& deadline, int lock_fd = -1);

// Asks sway, then Hyprland. True when either command succeeded.
bool focus_with_compositor_tools(const std::string& title, const Deadline& deadline, int lock_fd);

// Asks wmctrl, then (only when an X display is named) xdotool.
bool focus_with_generic_tools(const std::string& title, const Deadline& deadline, int lock_fd);

}  // namespace lk_focus
