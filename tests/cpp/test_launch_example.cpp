// The launch example (examples/c/forward_launch.c) run as a user runs it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;

// The example's first launch answers --version, keeps a --wait launch open
// until its document closes, and sets a later launch's exit status.
TEST(LaunchExample, EditorWaitsForItsDocumentAndVersionComesFromTheFirstLaunch) {
    const auto name = lktest::unique_app_name("launch-example");
    lktest::AppCleanup cleanup(name);
    ::setenv("LONEKEEP_EXAMPLE_NAME", name.c_str(), 1);
    Child first({LK_EXAMPLE_LAUNCH_PATH});
    ASSERT_NE(first.wait_for_line("primary: waiting for launches"), "");

    Child version({LK_EXAMPLE_LAUNCH_PATH, "--version"});
    EXPECT_EQ(version.wait_exit(30s), 0);
    EXPECT_EQ(version.lines(), (std::vector<std::string>{"forward_launch_c 1.0, pid " + std::to_string(first.pid()) +
                                                         ", 0 document(s) open"}));

    const std::string path = std::filesystem::current_path().string() + "/notes.txt";
    Child editor({LK_EXAMPLE_LAUNCH_PATH, "--wait", "notes.txt"});
    ASSERT_EQ(first.wait_for_line("editing: "), "editing: " + path + " (type \"close " + path + "\" to close it)");
    EXPECT_EQ(editor.wait_exit(300ms), -1) << "the document is still open";
    ASSERT_TRUE(first.write_stdin("close " + path + "\n"));
    EXPECT_EQ(editor.wait_exit(30s), 0);
    EXPECT_EQ(editor.lines(), (std::vector<std::string>{"closed"}));

    Child unknown({LK_EXAMPLE_LAUNCH_PATH, "--frobnicate"});
    EXPECT_EQ(unknown.wait_exit(30s), 2);

    Child abandoned({LK_EXAMPLE_LAUNCH_PATH, "--wait", "todo.txt"});
    ASSERT_EQ(first.wait_for_lines("editing: ", 2).size(), 2u);
    ASSERT_TRUE(first.write_stdin("\n"));  // the first launch quits
    EXPECT_EQ(abandoned.wait_exit(30s), 1) << "the first launch stopped before the document closed";
    EXPECT_EQ(first.wait_exit(30s), 0);
}

}  // namespace
