// lonekeep.exe: the same commands and exit statuses as on Linux, its
// arguments read from the UTF-16 command line.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_helpers.h"

namespace {

using lktest::Child;

// Runs the command-line tool as a child process and checks its exit status and printed lines. Each
// test builds an argument list, gets one finished run back and compares it. Tests that need a
// running instance first start a peer under a unique name and keep it in scope while the tool
// talks to it.
struct ToolRun {
    int status = -1;
    // Its stdout and stderr, in the order written.
    std::vector<std::string> out;
};

ToolRun tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{LK_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    lktest::Spawn joined;
    joined.join_stderr = true;
    // With stderr joined, error messages land in the same list as normal output, so an exact
    // comparison of the lines also proves that no warning was printed.
    Child child(argv, joined);
    ToolRun run;
    run.status = child.wait_exit();
    run.out = child.lines();
    return run;
}

// Matches a whole line, not a part of one.
bool says(const ToolRun& run, const std::string& line) {
    return std::find(run.out.begin(), run.out.end(), line) != run.out.end();
}

TEST(WindowsTool, UsageAndVersion) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--version"}, 0},
        {{"--help"}, 0},
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"send", "only-name"}, 2},
        {{"send", "--wait=soon", "n", "h"}, 2},
        {{"send", "n", "h", std::string(7200, 'x')}, 2},  // over the limit
        {{"focus", ""}, 2},
    };
    // No case needs a primary, because the arguments are checked before one is looked up. The long
    // text encodes to 8 + 1 + 7200 = 7209 bytes, over the 7168 limit.
    for (const auto& c : cases) {
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]);
        if (c.status == 2) {
            EXPECT_EQ(run.out.size(), 1u) << "one line on stderr, nothing on stdout";
        }
    }
    EXPECT_EQ(tool({"--version"}).out, std::vector<std::string>{"lonekeep " LK_PROJECT_VERSION});
}

TEST(WindowsTool, WithoutAPrimary) {
    const std::string name = lktest::unique_app_name("tool-none");
    EXPECT_EQ(tool({"send", name, "open", "x"}).status, 1);
    EXPECT_EQ(tool({"send", "--wait=1", name, "open", "x"}).status, 1);
    EXPECT_EQ(tool({"activate", name}).status, 1);
    const ToolRun status = tool({"status", name});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(std::find(status.out.begin(), status.out.end(), "primary: not running"), status.out.end());
    // Here 1 means that the window could not be raised, not that a primary is missing.
    EXPECT_EQ(tool({"focus", lktest::unique_app_name("No window titled so")}).status, 1);
}

TEST(WindowsTool, SendsToARunningPrimary) {
    const std::string name = lktest::unique_app_name("tool-send");
    auto peer =
        lktest::start_primary(name, {"--listen", "open", "--listen", "lonekeep.activate", "--reply", "re:", "--hold"});
    const ToolRun status = tool({"status", name});
    EXPECT_EQ(status.status, 0);
    EXPECT_TRUE(says(status, "primary: running"));

    // Text beyond the ANSI code page comes through the UTF-16 command line.
    const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    // Without --wait, status 0 only means the request was queued; the peer's own line proves the
    // text arrived whole.
    EXPECT_EQ(tool({"send", name, "open", text}).status, 0);
    EXPECT_EQ(peer->wait_for_line("got open"), "got open " + text);

    const ToolRun answered = tool({"send", "--wait", name, "open", "w"});
    EXPECT_EQ(answered.status, 0);
    // The peer's prefix "re:" plus the data "w".
    EXPECT_EQ(answered.out, std::vector<std::string>{"re:w"});
    EXPECT_EQ(tool({"send", "--wait=30", name, "unknown", "w"}).status, 3);  // no handler

    EXPECT_EQ(tool({"activate", name}).status, 0);
    EXPECT_NE(peer->wait_for_line("got lonekeep.activate"), "");
}

TEST(WindowsTool, WaitRunsOut) {
    const std::string name = lktest::unique_app_name("tool-late");
    auto peer = lktest::start_primary(name, {"--listen", "open", "--defer-ms", "30000", "--hold"});
    // 0.3 becomes a 300 ms deadline, far short of the peer's 30000 ms, so the wait ends unanswered
    // with status 1.
    EXPECT_EQ(tool({"send", "--wait=0.3", name, "open", "x"}).status, 1);
}

}  // namespace
