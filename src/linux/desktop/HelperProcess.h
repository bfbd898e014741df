// Internal to Lonekeep, not API: runs one helper program (swaymsg, wmctrl,
// ...) through "/bin/sh -c" with a time limit.
//
// std::system would do the same line, but it ignores SIGINT and SIGQUIT in
// the caller while it waits (Ctrl+C does nothing), waits for ever, and hands
// the helper every descriptor the application has, the single-instance lock
// included: a helper that hangs after the primary died would keep the name
// taken, and every later launch would quit as a secondary.
#pragma once

#include <chrono>
#include <string>

namespace lk_helper {

// Runs "/bin/sh -c command_line" without descriptor close_fd (-1: none).
// True when it exited normally with status 0 within timeout; a helper still
// running then is killed with everything it started, and reaped.
bool run_shell_command(const std::string& command_line, std::chrono::milliseconds timeout,
                       int close_fd = -1);

}  // namespace lk_helper
