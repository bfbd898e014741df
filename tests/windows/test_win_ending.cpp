// However a program that uses libLonekeep.dll ends, it ends, and the next
// launch becomes primary: programs built against msvcrt and against the
// Universal CRT, with the DLL loaded at start or by LoadLibrary later. Where
// the program's exit() runs (a return from main, exit() in a callback), the
// library's exit handler runs in the program's C runtime before the
// program's own earlier exit work; where no exit() runs (abort(), as after
// an uncaught exception, and ExitProcess), the process ends all the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "test_helpers.h"

namespace {

using lktest::Child;

// ending_app.c as built by tests/windows/CMakeLists.txt, beside the DLL.
struct Build {
    const char* program;
    const char* runtime;
};
const Build kBuilds[] = {
    {"ending_msvcrt.exe", "msvcrt"},
    {"ending_msvcrt_later.exe", "msvcrt"},
    {"ending_ucrt.exe", "ucrt"},
    {"ending_ucrt_later.exe", "ucrt"},
};

struct Ending {
    const char* name;
    bool runs_exit_handlers;
};
const Ending kEndings[] = {
    {"return", true},
    {"exit-in-callback", true},
    {"abort", false},
    {"exit-process", false},
};

void PrintTo(const Build& build, std::ostream* out) { *out << build.program; }
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

std::string program_path(const Build& build) { return std::string(LK_ENDING_APP_DIR) + "/" + build.program; }

std::string role_of_next_launch(const std::string& name) {
    Child next(lktest::peer_args(name));
    return next.wait_for_line("role ");
}

class WindowsEnding : public testing::TestWithParam<std::tuple<Build, Ending>> {};

TEST_P(WindowsEnding, ProcessEndsAndTheNextLaunchIsPrimary) {
    const auto& [build, ending] = GetParam();
    const std::string name = lktest::unique_app_name(std::string("end-") + ending.name);
    Child primary({program_path(build), name, ending.name});
    ASSERT_EQ(primary.wait_for_line("runtime "), std::string("runtime ") + build.runtime);
    ASSERT_NE(primary.wait_for_line("ready"), "") << "not primary, or no start";
    if (std::string(ending.name) == "exit-in-callback") {
        Child sender({program_path(build), name, "send-quit"});
        EXPECT_EQ(sender.wait_exit(), 0);
    } else {
        primary.close_stdin();
    }
    const int status = primary.wait_exit();
    ASSERT_NE(status, -1) << "still running at the deadline";
    if (ending.name != std::string("abort")) {
        EXPECT_EQ(status, 0);
    }
    const std::vector<std::string>& lines = primary.lines();
    const bool reported = std::find(lines.begin(), lines.end(), "at exit: loaded 0") != lines.end();
    if (ending.runs_exit_handlers) {
        EXPECT_TRUE(reported) << "the library's exit handler did not run before the program's";
    }
    EXPECT_EQ(role_of_next_launch(name), "role primary");
}

std::string case_name(const testing::TestParamInfo<WindowsEnding::ParamType>& info) {
    std::string name = std::string(std::get<0>(info.param).program) + "_" + std::get<1>(info.param).name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Builds, WindowsEnding, testing::Combine(testing::ValuesIn(kBuilds), testing::ValuesIn(kEndings)),
                         case_name);

}  // namespace
