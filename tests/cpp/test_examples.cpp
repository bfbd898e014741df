// The examples, run as a user runs them: launched twice under one name.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "posix_extras.h"

namespace {

using namespace lktest;

TEST(Examples, SecondLaunchOfTheCExampleForwardsItsArguments) {
    // Both launches take their name and locale from the environment they inherit, so it is set
    // before the first starts. The second launch finds the first only under the same name.
    const auto name = unique_app_name("example-c");
    AppCleanup cleanup(name);
    ::setenv("LONEKEEP_EXAMPLE_NAME", name.c_str(), 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);

    Child first({LK_EXAMPLE_C_PATH});
    // The second launch must come after this line, or it could become the primary itself.
    ASSERT_NE(first.wait_for_line("primary: waiting for requests"), "");

    Child second({LK_EXAMPLE_C_PATH, "notes.txt", "día 2.txt"});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.lines(), (std::vector<std::string>{
                                  "secondary: forwarded 2 argument(s) to the running instance"}));

    // The last argument's line is awaited first, so the list below is complete when it is compared
    // in order.
    ASSERT_NE(first.wait_for_line("received: día"), "");
    EXPECT_EQ(first.lines_starting_with("received: "),
              (std::vector<std::string>{"received: notes.txt", "received: día 2.txt"}));

    ::kill(first.pid(), SIGTERM);
    // Status 0 shows that SIGTERM led to an orderly stop; the checks below expect no lock file and
    // no queue (-1) afterwards.
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(first.lines().back(), "primary: stopped");
    EXPECT_FALSE(file_exists(lock_path(name)));
    EXPECT_EQ(queue_id_for(name), -1);
}

// EDITOR-style: "--wait FILE" returns once FILE is closed in the first
// launch, and fails when the first launch stops with FILE still open.
TEST(Examples, WaitingLaunchOfTheCExampleReturnsWhenTheFileIsClosed) {
    const auto name = unique_app_name("example-c-wait");
    AppCleanup cleanup(name);
    ::setenv("LONEKEEP_EXAMPLE_NAME", name.c_str(), 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    const std::string file = "/tmp/" + name + "-notes.txt";  // need not exist

    Child first({LK_EXAMPLE_C_PATH});
    ASSERT_NE(first.wait_for_line("primary: waiting for requests"), "");

    Child editor({LK_EXAMPLE_C_PATH, "--wait", file});
    ASSERT_EQ(first.wait_for_line("editing: "),
              "editing: " + file + " (type \"close " + file + "\" to close it)");
    // -1 means still running after 300 ms; the "editing" line above has already shown that the
    // request reached the first launch.
    EXPECT_EQ(editor.wait_exit(300ms), -1) << "the file is still open";
    ASSERT_TRUE(first.write_stdin("close " + file + "\n"));
    EXPECT_EQ(editor.wait_exit(30s), 0);
    EXPECT_EQ(editor.lines(), (std::vector<std::string>{"secondary: " + file + " closed"}));
    EXPECT_EQ(first.wait_for_line("closed: "), "closed: " + file);

    Child abandoned({LK_EXAMPLE_C_PATH, "--wait", file});
    // The line of the first round is still in the output, so a second one has to be counted before
    // the first launch is stopped.
    ASSERT_EQ(first.wait_for_lines("editing: ", 2).size(), 2u);
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(abandoned.wait_exit(30s), 1) << "the first launch stopped before the file was closed";
    EXPECT_EQ(first.wait_exit(), 0);
}

}  // namespace
