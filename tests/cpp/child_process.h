// What each platform's half of the test fixtures provides to the shared
// half (test_helpers.cpp): a child process with pipes, and the probes of
// its transports. test_helpers_posix.cpp and test_helpers_win32.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace lktest {

class Child::Process {
public:
    virtual ~Process() = default;
    // Waits up to timeout for output; appends the whole lines that came to
    // lines, and those of a stderr read apart to error_lines. False when
    // nothing came: the timeout passed or the output ended.
    virtual bool read_lines(std::vector<std::string>& lines, std::vector<std::string>& error_lines,
                            std::chrono::milliseconds timeout) = 0;
    // Whether the output has ended (the child and every copy of its pipes closed).
    virtual bool output_ended() const = 0;
    virtual bool write_stdin(const std::string& text) = 0;
    virtual void close_stdin() = 0;
    // The exit status once the child has ended (-1 for a POSIX signal);
    // empty while it runs. Waits for it no longer than timeout.
    virtual std::optional<int> exit_status(std::chrono::milliseconds timeout) = 0;
    virtual void kill() = 0;
    virtual ProcessId pid() const = 0;
};

// Starts argv as how says.
std::unique_ptr<Child::Process> start_process(const std::vector<std::string>& argv, const Spawn& how);

// What the tests look at in each of this platform's transports, by kind.
const std::vector<TransportCase>& platform_test_probes();

// A line without the carriage return that Windows programs end it with.
std::string without_carriage_return(std::string line);

}  // namespace lktest
