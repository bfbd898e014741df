// Forwarded launches with real processes over every transport: lk_launch_peer
// plays the primary (its handler obeys the launch's argv[1]) and the
// secondary (LK_forward_launch, "launch-result N" last). Run over every
// transport of every platform.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>

#include "posix_extras.h"
#endif

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launch_digest.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;

// Fixture for the forwarded-launch tests. Both process helpers read the inherited name when they
// are called, so a test that loops over cases can assign a fresh name and get a separate primary
// and secondary for each case.
class LaunchTest : public lktest::TransportAppTest {
protected:
    // A primary whose handler obeys the launch's argv[1].
    std::unique_ptr<Child> start_launch_primary(const std::vector<std::string>& options = {}) {
        // The options are appended after --primary. They carry switches such as --no-handler,
        // which gives a primary that refuses launches.
        std::vector<std::string> argv{LK_LAUNCH_PEER_PATH, name, "--primary"};
        argv.insert(argv.end(), options.begin(), options.end());
        auto primary = std::make_unique<Child>(argv);
        // Returning after both lines means that a secondary started next finds a primary that is
        // already up. These are EXPECTs because the function has to return the Child even when a
        // check fails.
        EXPECT_EQ(primary->wait_for_line("role "), "role primary");
        EXPECT_EQ(primary->wait_for_line("ready"), "ready");
        return primary;
    }

    // A secondary that forwards args (options go before "--"), started as
    // how says (its environment, its stderr joined to its stdout).
    std::unique_ptr<Child> forward(const std::vector<std::string>& args, const std::vector<std::string>& options = {},
                                   int timeout_ms = 30000, const lktest::Spawn& how = {}) {
        // The order matters: the bound in milliseconds directly follows --forward, options come
        // before "--", and whatever follows "--" is the launch's own argv. So forward({"app",
        // "report"}, {"--note", "before"}) runs the peer with: name --forward 30000 --note before
        // -- app report.
        std::vector<std::string> argv{LK_LAUNCH_PEER_PATH, name, "--forward", std::to_string(timeout_ms)};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Child>(argv, how);
    }

    // Waits up to 60 s, longer than the default bound of 30000 ms given to the forward, so a
    // forward that reaches its own bound can still print its result before this wait gives up.
    static std::string result_of(Child& secondary) { return secondary.wait_for_line("launch-result ", 60s); }

    // Closing stdin is what tells the primary to leave. The check on exit status 0 makes each test
    // that calls this also a test of an orderly end after its launches.
    static void end_primary(Child& primary) {
        primary.close_stdin();
        EXPECT_EQ(primary.wait_exit(30s), 0);
    }
};

// The primary's report line for an argument, an environment value, the cwd.
std::string hex_line(const std::string& prefix, const std::string& bytes) { return prefix + lktest::hex_of(bytes); }

// One argv to forward. Generated arguments are not written out on the peer's command line: just
// their count and size go there, after --generate, and the test builds the same list to compare
// with.
struct ArgumentCase {
    const char* what;
    std::vector<std::string> args;  // argv as forwarded, before the generated ones
    // Zero means that --generate is left out and argv is exactly args.
    int generated_count = 0;
    size_t generated_size = 0;
};

TEST_P(LaunchTest, ArgumentsArriveWholeAndInOrder) {
    // In the generated cases the two given arguments come first: 2 + 298 makes the 300 arguments,
    // and 16 arguments of 64 * 1024 bytes make 1,048,576 bytes, the 1 MiB.
    const ArgumentCase cases[] = {
        {"no arguments at all", {}},
        {"only argv[0]", {"/usr/bin/app"}},
        {"empty arguments and text", {"app", "report", "", "with space", "día 😀"}},
#ifndef _WIN32
        // POSIX only: a Windows command line is UTF-16 text.
        {"non-UTF-8 arguments", {"app", "report", "caf\xe9", "\xff\xfe"}},
#endif
        {"300 arguments", {"app", "report"}, 298, 0},
        {"1 MiB of arguments", {"app", "report"}, 16, 64 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case keeps a failed one from disturbing the next. The cleanup object
        // is declared before the children, so it is destroyed after both of them.
        name = lktest::unique_app_name("launch-args");
        lktest::AppCleanup case_cleanup(name);
        auto primary = start_launch_primary();
        std::vector<std::string> options;
        if (c.generated_count > 0) {
            options = {"--generate", std::to_string(c.generated_count), std::to_string(c.generated_size)};
        }
        auto secondary = forward(c.args, options);
        std::vector<std::string> expected = c.args;
        const auto generated = lktest::generated_args(c.generated_count, c.generated_size);
        expected.insert(expected.end(), generated.begin(), generated.end());

        // The count comes first because it gives the clearest failure, then the digest over the
        // whole list, then single arguments. The first wait is the long one, as it includes
        // starting the secondary and moving up to 1 MiB.
        EXPECT_EQ(primary->wait_for_line("launch argc ", 60s), "launch argc " + std::to_string(expected.size()));
        EXPECT_EQ(primary->wait_for_line("launch digest "), "launch digest " + lktest::launch_digest(expected));
        // At most the first eight arguments are compared one by one, which shows what differs; in
        // the 300-argument case, numbers 8 to 299 are covered by the digest alone.
        for (size_t i = 0; i < expected.size() && i < 8; ++i) {
            const std::string prefix = "launch arg " + std::to_string(i) + " ";
            EXPECT_EQ(primary->wait_for_line(prefix), hex_line(prefix, expected[i]));
        }
        EXPECT_EQ(secondary->wait_for_line("reported"), "reported") << "the primary's output reached the secondary";
        EXPECT_EQ(result_of(*secondary), "launch-result 0");
        EXPECT_EQ(secondary->wait_exit(), 0);
        end_primary(*primary);
    }
}

TEST_P(LaunchTest, WorkingDirectoryAndEnvironmentComeFromTheSecondary) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("lk launch cwd " + name);
    std::filesystem::create_directories(folder);
#ifdef _WIN32
    const std::string value = "a=b c\xc3\xa9 \xf0\x9f\x98\x80";  // Windows' environment is UTF-16 text
#else
    const std::string value = "a=b c\xe9 \xf0\x9f\x98\x80";  // bytes, not all UTF-8
#endif
    // Started before this process changes directory and without LK_TEST_VALUE in its Spawn, so the
    // folder and the value it reports have to come from the secondary.
    auto primary = start_launch_primary();
    std::error_code ignored;
    // The working directory belongs to the whole test process, so it is put back as soon as the
    // secondary has been started.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);                               // the child inherits it
    const std::string cwd = std::filesystem::current_path().u8string();  // as the system spells it
    lktest::Spawn with_value;
    with_value.env = {{"LK_TEST_VALUE", value}};
    auto secondary = forward({"app", "report"}, {}, 30000, with_value);
    std::filesystem::current_path(previous);

    EXPECT_EQ(primary->wait_for_line("launch cwd ", 60s), hex_line("launch cwd ", cwd));
    EXPECT_EQ(primary->wait_for_line("launch env LK_TEST_VALUE "), hex_line("launch env LK_TEST_VALUE ", value));
    // Checks that a variable the secondary lacks is reported as unset, which an empty value would
    // not show.
    EXPECT_EQ(primary->wait_for_line("launch env LK_TEST_UNSET "), "launch env LK_TEST_UNSET <unset>");
    EXPECT_EQ(result_of(*secondary), "launch-result 0");
    end_primary(*primary);
    // Removal is best effort: the error code overload keeps a folder that cannot be deleted, for
    // instance because a process still uses it, from failing the test.
    std::filesystem::remove_all(folder, ignored);
}

TEST_P(LaunchTest, LaunchKeepsItsPlaceAmongTheSendersRequests) {
    auto primary = start_launch_primary();
    auto secondary = forward({"app", "report"}, {"--note", "before"});
    EXPECT_EQ(result_of(*secondary), "launch-result 0");
    // Reading up to this line ensures that lines() holds the launch before the search below. A
    // missing note makes its iterator end(), which is not less than launch, so the comparison
    // fails then too.
    ASSERT_EQ(primary->wait_for_line("launch argc "), "launch argc 2");
    const std::vector<std::string>& lines = primary->lines();
    const auto note = std::find(lines.begin(), lines.end(), "got note before");
    const auto launch = std::find(lines.begin(), lines.end(), "launch argc 2");
    EXPECT_LT(note, launch) << "the request sent first is handled first";
    end_primary(*primary);
}

TEST_P(LaunchTest, ExitStatusIsThePrimarysChoice) {
    auto primary = start_launch_primary();
    // One primary serves all four launches in turn, so the loop also shows that a status does not
    // carry over into the next launch.
    for (const char* status : {"0", "1", "255", "256"}) {
        SCOPED_TRACE(status);
        auto secondary = forward({"app", "report", status});
        const std::string expected = std::string(status) == "256" ? "0" : status;  // modulo 256, as exit()
        EXPECT_EQ(result_of(*secondary), "launch-result " + expected);
        // The peer reports the launch's status in its result line and exits with 0 itself,
        // whatever that status is.
        EXPECT_EQ(secondary->wait_exit(), 0);
    }
    end_primary(*primary);
}

TEST_P(LaunchTest, TenMegabytesOfOutputArriveInOrderAcrossBothStreams) {
    constexpr long kBytes = 10 * 1000 * 1000;
    auto primary = start_launch_primary();
    lktest::Spawn joined;
    // Both streams go into one pipe, which makes their relative order visible to the test.
    joined.stderr_to = lktest::Spawn::Stderr::join;
    auto secondary = forward({"app", "flood", std::to_string(kBytes)}, {}, 30000, joined);
    // The result is the last line, so once it has been read all of the output is in lines().
    ASSERT_EQ(result_of(*secondary), "launch-result 0");
    const std::vector<std::string>& lines = secondary->lines();
    // Each line is 99 characters and a newline, 100 bytes: 10,000,000 / 100 gives 100,000 lines,
    // and the result line makes 100,001. The loop stops one short to leave that last line out.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kBytes / 100 + 1));
    for (size_t n = 0; n + 1 < lines.size(); ++n) {
        // Even lines come from stdout and start with "o", odd ones from stderr with "e". The space
        // after the number keeps "o10 " from matching a line that begins "o100 ".
        const std::string expected = (n % 2 == 0 ? "o" : "e") + std::to_string(n) + " ";
        ASSERT_EQ(lines[n].substr(0, expected.size()), expected) << "line " << n;
        ASSERT_EQ(lines[n].size(), 99u) << "line " << n;
    }
    end_primary(*primary);
}

TEST_P(LaunchTest, DeferredFinishFromAnotherThreadEndsTheLaunch) {
    auto primary = start_launch_primary();
    auto secondary = forward({"app", "defer", "1500", "7"});
    // The three waits follow the launch through its stages: taken by the primary, output still
    // reaching the secondary, then the 7 from argv as the result.
    EXPECT_EQ(primary->wait_for_line("launch taken", 60s), "launch taken");
    EXPECT_EQ(secondary->wait_for_line("finishing", 60s), "finishing");
    EXPECT_EQ(result_of(*secondary), "launch-result 7");
    end_primary(*primary);
}

// A launch that never finishes ends with -1 as soon as the primary goes,
// whichever way it goes.
TEST_P(LaunchTest, UnfinishedLaunchEndsAtOnceWhenThePrimaryGoes) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "released");
        name = lktest::unique_app_name("launch-gone");
        lktest::AppCleanup case_cleanup(name);
        auto primary = start_launch_primary();
        auto secondary = forward({"app", "hang"}, {}, -1);
        // The clock starts once the primary has the launch; ending the primary earlier would test
        // a launch that was never taken.
        ASSERT_EQ(primary->wait_for_line("launch taken", 60s), "launch taken");
        const auto gone_at = std::chrono::steady_clock::now();
        if (killed) {
            primary->kill_now();
        } else {
            primary->close_stdin();
        }
        EXPECT_EQ(result_of(*secondary), "launch-result -1");
        EXPECT_LT(std::chrono::steady_clock::now() - gone_at, 10s) << "about at once on an idle machine";
        // Just the released primary ends by itself with status 0; a killed one has no such status
        // to check.
        if (!killed) {
            EXPECT_EQ(primary->wait_exit(30s), 0);
        }
    }
}

TEST_P(LaunchTest, PrimaryWithoutHandlerOrPrimaryAnswersMinusTwoOrMinusOne) {
    {
        auto primary = start_launch_primary({"--no-handler"});
        auto secondary = forward({"app", "report"});
        EXPECT_EQ(result_of(*secondary), "launch-result -2");
        end_primary(*primary);
    }
    // The block above waited for its primary to exit, so the name is free and this peer finds
    // nobody to forward to.
    auto alone = forward({"app", "report"}, {}, 500);
    EXPECT_EQ(result_of(*alone), "launch-result -1") << "no primary: the secondary is the primary itself";
}

#ifndef _WIN32
// POSIX only: a signal. Ctrl+C ends the second launch; the primary's handle still finishes
// harmlessly and the next launch is served.
TEST_P(LaunchTest, InterruptedSecondaryLeavesThePrimaryServing) {
    auto primary = start_launch_primary();
    auto interrupted = forward({"app", "defer", "1000", "0"});
    // Waiting for this line makes the signal arrive while the primary holds an unfinished launch.
    ASSERT_EQ(primary->wait_for_line("launch taken", 60s), "launch taken");
    lktest::signal_and_wait(*interrupted, SIGINT);
    EXPECT_EQ(interrupted->wait_exit(), -1) << "ended by the signal";
    EXPECT_EQ(primary->wait_for_line("launch finished", 60s), "launch finished");
    auto next = forward({"app", "report", "3"});
    EXPECT_EQ(result_of(*next), "launch-result 3");
    end_primary(*primary);
}
#endif

#ifdef LK_TOOL_PATH
// One run of the command line tool. An empty primary list still starts a primary, one with a
// launch handler.
struct ToolCase {
    const char* what;
    std::vector<std::string> primary;  // "none": no primary runs
    std::vector<std::string> args;     // after "lonekeep launch"; NAME stands for the name
    int status;
    std::string output;  // a line the tool prints, "" for none
};

TEST_P(LaunchTest, ToolForwardsTheLaunchAndExitsWithThePrimarysStatus) {
    // In the first two cases the status is the one named after "report". In the last three no
    // handler supplies one, so 76, 69 and 2 are the tool's own.
    const ToolCase cases[] = {
        {"the primary's status and output", {}, {"NAME", "--", "report", "5", "x y"}, 5, "reported"},
        {"a time bound", {}, {"NAME", "--timeout", "30000", "--", "report", "0"}, 0, "reported"},
        {"no launch handler", {"--no-handler"}, {"NAME", "--", "report"}, 76, ""},
        {"no primary", {"none"}, {"NAME", "--", "report"}, 69, ""},
        {"no -- before the arguments", {}, {"NAME", "report"}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        name = lktest::unique_app_name("launch-tool");
        lktest::AppCleanup case_cleanup(name);
        std::unique_ptr<Child> primary;
        // With "none" the pointer stays null, and the end of the loop skips end_primary.
        if (c.primary != std::vector<std::string>{"none"}) primary = start_launch_primary(c.primary);
        std::vector<std::string> argv{LK_TOOL_PATH, "launch"};
        // The name is made at run time, so the table holds a placeholder that is replaced here.
        for (const std::string& arg : c.args) argv.push_back(arg == "NAME" ? name : arg);
        Child tool(argv);
        if (!c.output.empty()) {
            EXPECT_EQ(tool.wait_for_line(c.output, 60s), c.output);
        }
        EXPECT_EQ(tool.wait_exit(60s), c.status);
        if (primary) end_primary(*primary);
    }
}
#endif

LK_TESTS_OVER_TRANSPORTS(LaunchTest);

}  // namespace
