// However the program ends, the instance ends cleanly: exit() in a callback,
// an exception from a callback (reported, and the next request runs), a
// return from main without LK_release while requests keep coming.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using lkwin::Child;

std::unique_ptr<Child> primary(const std::string& name, std::vector<std::string> options) {
    options.insert(options.begin(), {"--listen", "open"});
    return lkwin::start_primary(name, options);
}

std::string role_of_next_launch(const std::string& name) {
    auto next = Child::helper("peer", {name});
    const auto line = next->out().until("role ");
    return line ? *line : "none";
}

TEST(WindowsLifecycle, ExitInACallbackEndsTheProcessAndFreesTheName) {
    const std::string name = lkwin::unique_app_name("exit");
    auto first = primary(name, {"--exit-on", "quit"});
    auto sender = Child::helper("peer", {name, "--send", "quit", ""});
    EXPECT_TRUE(first->out().until("exiting"));
    EXPECT_EQ(first->wait(), 0u);
    EXPECT_EQ(role_of_next_launch(name), "role primary");
}

TEST(WindowsLifecycle, ExceptionFromACallbackIsReportedAndTheNextRequestDispatched) {
    const std::string name = lkwin::unique_app_name("throw");
    auto first = primary(name, {"--throw-on", "boom"});
    auto sender = Child::helper("peer", {name, "--send", "boom", "bad news", "--send", "open", "after"});
    EXPECT_EQ(first->out().until("got "), "got open after");
    const auto report = first->err().until("Lonekeep: ");
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("'boom' threw: bad news"), std::string::npos) << *report;
}

// The exit handler runs from exit() before the program's globals are
// destroyed: no callback runs on them, however many requests still come.
TEST(WindowsLifecycle, ReturnFromMainWithoutReleaseRunsNoCallbackOnDestroyedGlobals) {
    const std::string name = lkwin::unique_app_name("noreturn");
    auto first = primary(name, {"--no-release"});
    auto sender = Child::helper("peer", {name, "--burst", "open", "b", "400"});
    ASSERT_TRUE(first->out().until("got open b 10"));
    first->close_input();
    EXPECT_EQ(first->wait(), 0u);
    sender->terminate();  // its last requests would wait for a primary in vain
    EXPECT_EQ(role_of_next_launch(name), "role primary");
}

}  // namespace
