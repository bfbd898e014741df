// lonekeep.exe: the same commands and exit statuses as on Linux, its
// arguments read from the UTF-16 command line.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using lkwin::Child;

struct ToolRun {
    DWORD status = 0xFFFF;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

ToolRun tool(const std::vector<std::string>& args) {
    Child child(lkwin::windows_path(LK_TOOL_PATH), args);
    ToolRun run;
    if (const auto status = child.wait()) run.status = *status;
    run.out = child.out().all_until_end();
    run.err = child.err().all_until_end();
    return run;
}

TEST(WindowsTool, UsageAndVersion) {
    const struct {
        std::vector<std::string> args;
        DWORD status;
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
    for (const auto& c : cases) {
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]);
        if (c.status == 2) {
            EXPECT_EQ(run.err.size(), 1u);
        }
    }
    EXPECT_EQ(tool({"--version"}).out, std::vector<std::string>{"lonekeep " LK_PROJECT_VERSION});
}

TEST(WindowsTool, WithoutAPrimary) {
    const std::string name = lkwin::unique_app_name("tool-none");
    EXPECT_EQ(tool({"send", name, "open", "x"}).status, 1u);
    EXPECT_EQ(tool({"send", "--wait=1", name, "open", "x"}).status, 1u);
    EXPECT_EQ(tool({"activate", name}).status, 1u);
    const ToolRun status = tool({"status", name});
    EXPECT_EQ(status.status, 1u);
    EXPECT_NE(std::find(status.out.begin(), status.out.end(), "primary: not running"), status.out.end());
    EXPECT_EQ(tool({"focus", lkwin::unique_app_name("No window titled so")}).status, 1u);
}

TEST(WindowsTool, SendsToARunningPrimary) {
    const std::string name = lkwin::unique_app_name("tool-send");
    auto peer = lkwin::start_primary(name, {"--listen", "open", "--listen", "lonekeep.activate", "--listen", "slow", "--reply",
                                            "re:", "--listen-after-ms", "0", "spare"});
    const ToolRun status = tool({"status", name});
    EXPECT_EQ(status.status, 0u);
    EXPECT_NE(std::find(status.out.begin(), status.out.end(), "primary: running"), status.out.end());

    // Text beyond the ANSI code page comes through the UTF-16 command line.
    const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    EXPECT_EQ(tool({"send", name, "open", text}).status, 0u);
    EXPECT_EQ(peer->out().until("got "), "got open " + text);

    const ToolRun answered = tool({"send", "--wait", name, "open", "w"});
    EXPECT_EQ(answered.status, 0u);
    EXPECT_EQ(answered.out, std::vector<std::string>{"re:w"});
    EXPECT_EQ(tool({"send", "--wait=30", name, "unknown", "w"}).status, 3u);  // no handler

    EXPECT_EQ(tool({"activate", name}).status, 0u);
    EXPECT_TRUE(peer->out().until("got lonekeep.activate"));
}

TEST(WindowsTool, WaitRunsOut) {
    const std::string name = lkwin::unique_app_name("tool-late");
    auto peer = lkwin::start_primary(name, {"--listen", "open", "--defer-ms", "30000"});
    EXPECT_EQ(tool({"send", "--wait=0.3", name, "open", "x"}).status, 1u);
}

}  // namespace
