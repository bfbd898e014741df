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

namespace {

using lkwin::Child;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void wait_for_input_to_close() {
    char buffer[64];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
}

// The handler obeys argv[1]: "report STATUS" says what arrived (in hex) and
// finishes with STATUS; "defer STATUS" finishes from another thread; "hang"
// never finishes.
void on_launch(LKLaunch* launch) {
    const std::string command = LK_launch_argc(launch) > 1 ? LK_launch_argv(launch, 1) : "report";
    const int status = LK_launch_argc(launch) > 2 ? std::atoi(LK_launch_argv(launch, 2)) : 0;
    if (command == "defer") {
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
    for (int i = 0; i < LK_launch_argc(launch); ++i) say("arg " + lkwin::to_hex(LK_launch_argv(launch, i)));
    say("cwd " + lkwin::to_hex(LK_launch_cwd(launch)));
    const char* value = LK_launch_getenv(launch, "LK_TEST_VALUE");
    say(std::string("env ") + (value ? lkwin::to_hex(value) : "<unset>"));
    LK_launch_print(launch, "to stdout\n");
    LK_launch_printerr(launch, "to stderr\n");
    LK_launch_finish(launch, status);
}

int run_launch_primary(const std::vector<std::string>& args) {
    LK_init(args.at(0).c_str(), nullptr, false);
    say(LK_is_primary_instance() ? "role primary" : "role secondary");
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
    for (size_t i = 2; i < args.size(); ++i) bytes.push_back(lkwin::from_hex(args[i]));
    std::vector<const char*> argv;
    for (const std::string& arg : bytes) argv.push_back(arg.c_str());
    const int result = LK_forward_launch(static_cast<int>(argv.size()), argv.data(), std::atoi(args.at(1).c_str()));
    say("launch-result " + std::to_string(result));
    LK_release();
    return 0;
}

const lkwin::HelperRegistration kLaunchPrimary("launch-primary", run_launch_primary);
const lkwin::HelperRegistration kLaunchForward("launch-forward", run_launch_forward);

std::unique_ptr<Child> start_launch_primary(const std::string& name, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{name};
    args.insert(args.end(), options.begin(), options.end());
    auto primary = Child::helper("launch-primary", args);
    EXPECT_EQ(primary->out().until("role "), "role primary");
    EXPECT_TRUE(primary->out().until("ready"));
    return primary;
}

std::unique_ptr<Child> forward(const std::string& name, const std::vector<std::string>& argv, int timeout_ms = 60000,
                               const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{name, std::to_string(timeout_ms)};
    for (const std::string& arg : argv) args.push_back(lkwin::to_hex(arg));
    return Child::helper("launch-forward", args, env);
}

TEST(WindowsLaunch, LaunchArrivesWholeAndItsOutputAndStatusComeBack) {
    const std::string name = lkwin::unique_app_name("launch");
    auto primary = start_launch_primary(name);
    const std::vector<std::string> argv{"app.exe", "report", "7", "",
                                        "d\xC3\xAD"
                                        "a \xF0\x9F\x98\x80",
                                        "with space"};
    auto secondary = forward(name, argv, 60000, {{"LK_TEST_VALUE", "a=b c"}});
    for (const std::string& arg : argv) EXPECT_EQ(primary->out().until("arg "), "arg " + lkwin::to_hex(arg));
    const std::string cwd = std::filesystem::current_path().u8string();
    EXPECT_EQ(primary->out().until("cwd "), "cwd " + lkwin::to_hex(cwd));
    EXPECT_EQ(primary->out().until("env "), "env " + lkwin::to_hex("a=b c"));
    EXPECT_EQ(secondary->out().until("to stdout"), "to stdout");
    EXPECT_EQ(secondary->err().until("to stderr"), "to stderr");
    EXPECT_EQ(secondary->out().until("launch-result "), "launch-result 7");
    EXPECT_EQ(secondary->wait(), 0u);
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
        const std::string name = lkwin::unique_app_name("launch-outcome");
        auto primary = start_launch_primary(name, c.primary_options);
        auto secondary = forward(name, c.argv);
        EXPECT_EQ(secondary->out().until("launch-result "), c.expected);
    }
}

TEST(WindowsLaunch, UnfinishedLaunchEndsAtOnceWhenThePrimaryGoes) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "released");
        const std::string name = lkwin::unique_app_name("launch-gone");
        auto primary = start_launch_primary(name);
        auto secondary = forward(name, {"app", "hang"}, -1);
        ASSERT_TRUE(primary->out().until("launch taken"));
        if (killed) {
            primary->terminate();
        } else {
            primary->close_input();
        }
        EXPECT_EQ(secondary->out().until("launch-result "), "launch-result -1");
    }
}

}  // namespace
