// Forwarded launches over the pipe, as on Linux: arguments (beyond the
// command line's code page), working directory and environment reach the
// primary's handler; its output and exit status come back; a deferred
// finish from another thread; a primary that ends or has no handler.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Lonekeep.h"
#include "harness.h"
#include "launch_digest.h"

namespace {

using lktest::hex_of;
using lkwin::Child;

// The bytes that hex_of gave hex.
std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    // Each two digits make one byte, so "6f70" gives "op". The bound is written i + 1 < size so
    // that an empty string runs no pass; size() - 1 would wrap around. An odd last digit is
    // ignored, and std::stoi throws on text that does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Standard output to a pipe is buffered, and the test waits for these lines while the process
    // still runs.
    std::fflush(stdout);
}

void wait_for_input_to_close() {
    char buffer[64];
    DWORD got = 0;
    // Input is discarded; the read fails or returns no bytes once the other end closes, which ends
    // the wait.
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
}

// The handler obeys argv[1]: "report STATUS" says what arrived (in hex) and
// finishes with STATUS; "defer STATUS" finishes from another thread; "hang"
// never finishes.
void on_launch(LKLaunch* launch) {
    // argv[0] is the program's own name, so {"app", "defer", "255"} gives command "defer" and
    // status 255. Missing arguments fall back to "report" and 0.
    const std::string command = LK_launch_argc(launch) > 1 ? LK_launch_argv(launch, 1) : "report";
    const int status = LK_launch_argc(launch) > 2 ? std::atoi(LK_launch_argv(launch, 2)) : 0;
    if (command == "defer") {
        // The pause lets on_launch return first, so the launch is finished after its callback has
        // ended. The thread is detached, so the process has to stay alive until then; the primary
        // does, waiting on its input.
        std::thread([launch, status] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            LK_launch_finish(launch, status);
        }).detach();
        return;
    }
    if (command == "hang") {
        say("launch taken");
        return;
    }
    // Hex keeps each argument on one line of plain ASCII, whatever bytes it holds; an empty one
    // prints as "arg " with nothing after it.
    for (int i = 0; i < LK_launch_argc(launch); ++i) say("arg " + hex_of(LK_launch_argv(launch, i)));
    say("cwd " + hex_of(LK_launch_cwd(launch)));
    const char* value = LK_launch_getenv(launch, "LK_TEST_VALUE");
    // A null value prints a marker that hex never yields, so an unset variable differs from an
    // empty one.
    say(std::string("env ") + (value ? hex_of(value) : "<unset>"));
    LK_launch_print(launch, "to stdout\n");
    LK_launch_printerr(launch, "to stderr\n");
    LK_launch_finish(launch, status);
}

int run_launch_primary(const std::vector<std::string>& args) {
    LK_init(args.at(0).c_str(), nullptr, false);
    say(LK_is_primary_instance() ? "role primary" : "role secondary");
    // The handler is set before "ready" is printed, so a test that waits for that line cannot
    // forward a launch too early.
    if (args.size() < 2 || args[1] != "--no-handler") LK_set_launch_handler(on_launch);
    say("ready");
    wait_for_input_to_close();
    LK_release();
    return 0;
}

// NAME TIMEOUT_MS HEX...: forwards the arguments given in hex, which may hold
// what no code page does.
int run_launch_forward(const std::vector<std::string>& args) {
    LK_init(args.at(0).c_str(), nullptr, false);
    std::vector<std::string> bytes;
    for (size_t i = 2; i < args.size(); ++i) bytes.push_back(bytes_of_hex(args[i]));
    std::vector<const char*> argv;
    // Pointers are taken only once bytes is complete: a later push_back could move the strings and
    // leave earlier pointers dangling.
    for (const std::string& arg : bytes) argv.push_back(arg.c_str());
    const int result = LK_forward_launch(static_cast<int>(argv.size()), argv.data(), std::atoi(args.at(1).c_str()));
    // The result is printed, not used as exit status, so negative results such as -2 reach the
    // test unchanged.
    say("launch-result " + std::to_string(result));
    LK_release();
    return 0;
}

const lkwin::HelperRegistration kLaunchPrimary("launch-primary", run_launch_primary);
const lkwin::HelperRegistration kLaunchForward("launch-forward", run_launch_forward);

std::unique_ptr<Child> start_launch_primary(const std::string& name, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{name};
    args.insert(args.end(), options.begin(), options.end());
    auto primary = lkwin::helper("launch-primary", args);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_EQ(primary->wait_for_line("role "), "role primary");
    EXPECT_NE(primary->wait_for_line("ready"), "");
    return primary;
}

std::unique_ptr<Child> forward(const std::string& name, const std::vector<std::string>& argv, int timeout_ms = 60000,
                               const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{name, std::to_string(timeout_ms)};
    for (const std::string& arg : argv) args.push_back(hex_of(arg));
    lktest::Spawn how;
    how.env = env;
    // Both streams arrive as one, so wait_for_line can also find what the handler sent with
    // LK_launch_printerr.
    how.join_stderr = true;
    return lkwin::helper("launch-forward", args, how);
}

TEST(WindowsLaunch, LaunchArrivesWholeAndItsOutputAndStatusComeBack) {
    const std::string name = lktest::unique_app_name("launch");
    auto primary = start_launch_primary(name);
    // "7" is the status to finish with. The literal is split after \xAD because the "a" that
    // follows would be read as another hex digit of the escape.
    const std::vector<std::string> argv{"app.exe", "report", "7", "",
                                        "d\xC3\xAD"
                                        "a \xF0\x9F\x98\x80",
                                        "with space"};
    auto secondary = forward(name, argv, 60000, {{"LK_TEST_VALUE", "a=b c"}});
    std::vector<std::string> expected;
    for (const std::string& arg : argv) expected.push_back("arg " + hex_of(arg));
    EXPECT_EQ(primary->wait_for_lines("arg ", argv.size()), expected);
    // The secondary is started without a directory of its own, so it should report the test's.
    const std::string cwd = std::filesystem::current_path().u8string();
    EXPECT_EQ(primary->wait_for_line("cwd "), "cwd " + hex_of(cwd));
    EXPECT_EQ(primary->wait_for_line("env "), "env " + hex_of("a=b c"));
    EXPECT_EQ(secondary->wait_for_line("to stdout"), "to stdout");
    EXPECT_EQ(secondary->wait_for_line("to stderr"), "to stderr");
    EXPECT_EQ(secondary->wait_for_line("launch-result "), "launch-result 7");
    EXPECT_EQ(secondary->wait_exit(), 0);
}

TEST(WindowsLaunch, OutcomesAsOnLinux) {
    struct Case {
        const char* what;
        std::vector<std::string> primary_options;
        std::vector<std::string> argv;
        std::string expected;
    };
    const Case cases[] = {
        {"deferred finish from another thread", {}, {"app", "defer", "255"}, "launch-result 255"},
        {"no launch handler", {"--no-handler"}, {"app", "report"}, "launch-result -2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = lktest::unique_app_name("launch-outcome");
        auto primary = start_launch_primary(name, c.primary_options);
        auto secondary = forward(name, c.argv);
        EXPECT_EQ(secondary->wait_for_line("launch-result "), c.expected);
    }
}

TEST(WindowsLaunch, UnfinishedLaunchEndsAtOnceWhenThePrimaryGoes) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "released");
        const std::string name = lktest::unique_app_name("launch-gone");
        auto primary = start_launch_primary(name);
        auto secondary = forward(name, {"app", "hang"}, -1);
        // The primary must hold the launch before it ends; otherwise the test could end it before
        // the launch arrives.
        ASSERT_NE(primary->wait_for_line("launch taken"), "");
        if (killed) {
            primary->kill_now();
        } else {
            // Closing the input ends wait_for_input_to_close, so LK_release runs with the launch
            // unfinished; a killed primary gets no such chance.
            primary->close_stdin();
        }
        EXPECT_EQ(secondary->wait_for_line("launch-result "), "launch-result -1");
    }
}

}  // namespace
