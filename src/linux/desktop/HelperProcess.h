// Internal to Lonekeep, not API: runs one helper program (swaymsg, wmctrl,
// ...) with its arguments as a list, no shell between, and a time limit.
//
// std::system would ignore SIGINT and SIGQUIT in the caller while it waits
// (Ctrl+C does nothing), wait for ever, and hand the helper every descriptor
// the application has, the single-instance lock included: a helper that
// hangs after the primary died would keep the name taken, and every later
// launch would quit as a secondary.
//
// The helper's exit status must not depend on what the application does with
// SIGCHLD: when it ignores the signal (or sets SA_NOCLDWAIT) the kernel
// throws the status of its children away, and a handler that reaps every
// child may take it first. With SIGCHLD at its default the helper is this
// process's child; otherwise a watcher, a fork of this process that resets
// SIGCHLD, starts the helper, waits for it and writes its status to a pipe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lk_helper {

// Runs arguments[0], found on PATH, with arguments as its argument list;
// its input and output are /dev/null and it does not get descriptor close_fd
// (-1: none). True when it exited normally with status 0 within timeout; a
// helper still running then is killed with everything it started.
bool run_program(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                 int close_fd = -1);

}  // namespace lk_helper
