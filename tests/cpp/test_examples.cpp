// The examples, run as a user runs them: launched twice under one name.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

using namespace lktest;

TEST(Examples, SecondLaunchOfTheCExampleForwardsItsArguments) {
    const auto name = unique_app_name("example-c");
    AppCleanup cleanup(name);
    ::setenv("LONEKEEP_EXAMPLE_NAME", name.c_str(), 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);

    Child first({LK_EXAMPLE_C_PATH});
    ASSERT_NE(first.wait_for_line("primary: waiting for requests"), "");

    Child second({LK_EXAMPLE_C_PATH, "notes.txt", "día 2.txt"});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.lines(), (std::vector<std::string>{
                                  "secondary: forwarded 2 argument(s) to the running instance"}));

    ASSERT_NE(first.wait_for_line("received: día"), "");
    EXPECT_EQ(first.lines_starting_with("received: "),
              (std::vector<std::string>{"received: notes.txt", "received: día 2.txt"}));

    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(first.lines().back(), "primary: stopped");
    EXPECT_FALSE(file_exists(lock_path(name)));
    EXPECT_EQ(queue_id_for(name), -1);
}

}  // namespace
