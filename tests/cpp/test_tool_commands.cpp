// The lonekeep tool's commands as a user runs them, on every platform
// (lonekeep.exe under Wine, its arguments from the UTF-16 command line):
// sends, waits, activate and status with and without a primary (lk_peer),
// usage errors, help and version. What the tool shows of the System V
// transport is in test_tool.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Lonekeep.h"
#include "Record.h"
#include "test_helpers.h"
#include "tool_runs.h"

namespace {

using namespace lktest;

// Runs the tool as a separate process through run_tool and compares its exit status, stdout and
// stderr with the expected ones. Where a primary is needed, a Child starts under a fresh name and
// the test waits for its "ready" line, since a request sent earlier could find nobody listening.
// The primary's "got" lines then show what arrived, and its stdin is closed before its exit is
// awaited. Status 0 means done, 1 that no primary or answer was there or no window was raised, 2
// bad arguments and 3 that the primary has no handler.
TEST(Tool, SendHandsRequestsToARunningPrimaryInOrder) {
    const auto name = unique_app_name("tool-send");
    AppCleanup cleanup(name);
    Child primary(peer_args(name, {"--listen", "open", "--hold"}));
    ASSERT_EQ(primary.wait_for_line("ready"), "ready");

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"send", name, "open"},  // no DATA: the callback sees a null payload
             {"send", name, "open", "héllo wörld 😀"},
         }) {
        const ToolResult result = run_tool(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
    // The second request's line is awaited, so the first must be there by then if order holds.
    // Comparing the whole list afterwards catches a lost, doubled or swapped request; the one
    // without DATA leaves nothing after "got open ".
    ASSERT_NE(primary.wait_for_line("got open héllo"), "");
    EXPECT_EQ(primary.lines_starting_with("got "),
              (std::vector<std::string>{"got open ", "got open héllo wörld 😀"}));

    primary.close_stdin();
    EXPECT_EQ(primary.wait_exit(), 0);
}

TEST(Tool, SendWaitPrintsTheAnswerAndExitsByItsOutcome) {
    // out is compared whole, err_part only as a fragment of the one line on stderr. An empty
    // err_part demands an empty stderr.
    struct Case {
        const char* what;
        std::vector<std::string> primary;  // empty: none runs
        std::string wait_option;
        int status;
        std::string out;
        std::string err_part;
    };
    // In the first row the peer answers with its --reply text followed by the data, "opened " +
    // "héllo 😀", and the tool ends the line. A handler that gives no text still counts as success:
    // status 0 and nothing printed.
    const Case cases[] = {
        {"handled with a text", {"--listen", "open", "--reply", "opened "}, "--wait", 0, "opened héllo 😀\n", ""},
        {"handled without a text", {"--listen", "open"}, "--wait=30", 0, "", ""},
        {"no handler", {"--listen", "other"}, "--wait=30", 3, "", "has no handler for 'open'"},
        {"the time runs out", {"--listen", "open", "--slow-ms", "5000"}, "--wait=0.3", 1, "", "no answer"},
        {"no primary", {}, "--wait", 1, "", "is running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each row, so that no lock or queue of the row before can play a part.
        const auto name = unique_app_name("tool-wait");
        AppCleanup cleanup(name);
        std::unique_ptr<Child> primary;
        if (!c.primary.empty()) {
            std::vector<std::string> options = c.primary;
            options.push_back("--hold");
            primary = std::make_unique<Child>(peer_args(name, options));
            ASSERT_EQ(primary->wait_for_line("ready"), "ready");
        }
        const auto began = std::chrono::steady_clock::now();
        const ToolResult result = run_tool({"send", c.wait_option, name, "open", "héllo 😀"});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_EQ(result.out, c.out);
        if (c.err_part.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_TRUE(is_one_line(result.err)) << result.err;
            EXPECT_NE(result.err.find(c.err_part), std::string::npos) << result.err;
        }
        // The 4 s bound lies between the 0.3 s wait and the handler's 5 s, so it holds only if the
        // tool gave up by itself instead of staying until the handler was done. The rest is room
        // for starting a process on a slow machine.
        if (c.wait_option == "--wait=0.3") {
            EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
        }
        if (primary) {
            primary->close_stdin();
            // The slow handler may still be in its 5 s when stdin closes, hence the long limit.
            EXPECT_EQ(primary->wait_exit(30s), 0);
        }
    }
}

// activate and status, with and without a primary; a title no window has.
TEST(Tool, ActivateStatusAndFocusSayWhetherThePrimaryIsThere) {
    const auto name = unique_app_name("tool-activate");
    AppCleanup cleanup(name);
    // The added newline makes the text match up to the end of its line, so "primary: running"
    // followed by anything more would not pass.
    const auto says = [](const ToolResult& result, const std::string& line) {
        return result.out.find(line + "\n") != std::string::npos;
    };
    ToolResult status = run_tool({"status", name});
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(says(status, "primary: not running")) << status.out;
    EXPECT_EQ(run_tool({"activate", name}).status, 1);
    EXPECT_EQ(run_tool({"focus", unique_app_name("No window titled so")}).status, 1);

    // activate arrives at the primary as a request under LK_ACTIVATION_HANDLE, so the peer has to
    // listen for that handle to print its "got" line.
    Child primary(peer_args(name, {"--listen", LK_ACTIVATION_HANDLE, "--hold"}));
    ASSERT_EQ(primary.wait_for_line("ready"), "ready");
    status = run_tool({"status", name});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(says(status, "primary: running")) << status.out;
    const ToolResult activated = run_tool({"activate", name});
    EXPECT_EQ(activated.status, 0) << activated.err;
    EXPECT_NE(primary.wait_for_line("got " LK_ACTIVATION_HANDLE), "");
    primary.close_stdin();
    EXPECT_EQ(primary.wait_exit(), 0);
}

TEST(Tool, BadArgumentsGiveStatusTwoAndOneLine) {
    // No primary runs under this name. Status 2 instead of 1 in the send rows therefore shows that
    // arguments, sizes included, are judged before a primary is looked for.
    const auto name = unique_app_name("tool-args");
    AppCleanup cleanup(name);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The size rows are one byte over. Two length fields take 8 bytes and "open" takes 4, which
    // leaves 7156 of 7168 for DATA; the row without --wait sends 7157.
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"frob"}, "unknown command 'frob'"},
        {{"send", name}, "send takes NAME HANDLE [DATA]"},
        {{"send", name, "h", "d", "extra"}, "send takes NAME HANDLE [DATA]"},
        {{"send", "", "h"}, "NAME must not be empty"},
#ifndef _WIN32
        // POSIX only: a Windows command line is UTF-16 text, never such bytes.
        {{"send", name, "\xff"}, "HANDLE is not valid UTF-8"},
        {{"send", name, "h", "\xff"}, "DATA is not valid UTF-8"},
        {{"send", name, "h", "\xed\xa0\x80"}, "DATA is not valid UTF-8"},  // a surrogate
        {{"focus", "\xc0\xaf"}, "TITLE is not valid UTF-8"},               // overlong "/"
#endif
        {{"send", name, "h", "-x"}, "unknown option '-x' (put -- before a text"},
        {{"status", "--help"}, "unknown option '--help'"},
        {{"send", name, "open", std::string(kMaxPayloadSize - 8 - 4 + 1, 'x')}, "request too large"},
        // The reply token takes 8 of the 7168 bytes of a waiting request.
        {{"send", "--wait", name, "open", std::string(kMaxAwaitedPayloadSize - 8 - 4 + 1, 'x')},
         "request too large"},
        {{"send", "--wait=soon", name, "h"}, "--wait takes a number of seconds, not 'soon'"},
        {{"send", "--wait=-1", name, "h"}, "--wait takes a number of seconds, not '-1'"},
        {{"send", "--waiting", name, "h"}, "unknown option '--waiting'"},
        {{"focus"}, "focus takes TITLE"},
        {{"focus", ""}, "TITLE must not be empty"},
        {{"status"}, "status takes NAME"},
        {{"activate"}, "activate takes NAME"},
        {{"activate", name, "extra"}, "activate takes NAME"},
        {{"activate", ""}, "NAME must not be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolResult result = run_tool(c.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(is_one_line(result.err)) << result.err;
        // rfind with position 0 can match only at the start, so message may be just the beginning
        // of the line, as in the row for '-x'.
        EXPECT_EQ(result.err.rfind("lonekeep: " + c.message, 0), 0u) << result.err;
    }
    EXPECT_FALSE(transports().back().lock_exists(name)) << "the lock of the row every name falls back to";
}

TEST(Tool, HelpAndVersion) {
    // Help that was asked for goes to stdout with status 0. It counts here in place of a command;
    // after one, as in "status --help", it is an unknown option with status 2.
    ToolResult help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: lonekeep [--flatpak APP_ID] send [--wait[=SECONDS]] [--] NAME HANDLE [DATA]\n", 0), 0u);
    EXPECT_NE(help.out.find("status [--] NAME"), std::string::npos);
    EXPECT_NE(help.out.find("activate [--] NAME"), std::string::npos);
    EXPECT_NE(help.out.find("at most 7168 bytes: HANDLE,\nDATA and 8"), std::string::npos);

    ToolResult version = run_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("lonekeep ") + LK_PROJECT_VERSION + "\n");
}

}  // namespace
