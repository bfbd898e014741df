// Waiting for the primary's answer over the pipe: the outcomes of
// LK_send_msg_request_wait with LK_reply, no answer text, no handler,
// LK_defer_reply and LK_reply_to, a timeout; a primary that dies or
// releases is noticed at once, since the pipe breaks.
#include <gtest/gtest.h>

#include "Lonekeep.h"
#include "harness.h"

namespace {

using lkwin::Child;

struct AnswerCase {
    const char* what;
    std::vector<std::string> primary_options;
    int timeout_ms;
    std::string expected;  // the secondary's "answer ..." line
};

TEST(WindowsAnswers, OutcomesAsOnLinux) {
    const AnswerCase cases[] = {
        {"answered", {"--listen", "ask", "--reply", "re:"}, 60000, "answer 1 re:q"},
        {"handled without text", {"--listen", "ask"}, 60000, "answer 1 <none>"},
        // Unregistered: held through the first second, then "no handler".
        {"no handler", {"--listen", "other"}, 60000, "answer 0 <none>"},
        {"deferred", {"--listen", "ask", "--reply", "later:", "--defer-ms", "300"}, 60000, "answer 1 later:q"},
        // An astral character travels as one character and comes back as a pair.
        {"astral text", {"--listen", "ask", "--reply", "hex:f09f98802d"}, 60000, "answer 1 \xF0\x9F\x98\x80-q"},
        {"timed out", {"--listen", "ask", "--defer-ms", "30000"}, 300, "answer -1 <none>"},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = lkwin::unique_app_name("answer");
        auto primary = lkwin::start_primary(name, c.primary_options);
        auto secondary = Child::helper("peer", {name, "--wait", "ask", "q", std::to_string(c.timeout_ms)});
        EXPECT_EQ(secondary->out().until("answer "), c.expected);
        EXPECT_EQ(secondary->wait(), 0u);
    }
}

// A secondary that waits without a time limit learns at once that its
// primary ended: killed, its pipe breaks; released, LK_release answers
// "gone" before the pipe closes.
TEST(WindowsAnswers, PrimaryThatEndsEndsTheWaitAtOnce) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "released");
        const std::string name = lkwin::unique_app_name("ended");
        auto primary = lkwin::start_primary(name, {"--listen", "ask", "--defer-ms", "600000"});
        auto secondary = Child::helper("peer", {name, "--wait", "ask", "q", "-1"});
        ASSERT_TRUE(primary->out().until("got ask q"));
        if (killed) {
            primary->terminate();
        } else {
            primary->close_input();
        }
        EXPECT_EQ(secondary->out().until("answer "), "answer -1 <none>");
    }
}

// LK_activate_primary as on Linux: 1 when the primary handles the activation
// request (its answer names a window, which the library then tries to raise),
// 0 when it runs without handling it.
TEST(WindowsAnswers, ActivatePrimaryGivesTheOutcomeOfTheActivationRequest) {
    struct Case {
        const char* what;
        std::vector<std::string> primary_options;
        std::string expected;
    };
    const Case cases[] = {
        {"handled", {"--listen", LK_ACTIVATION_HANDLE, "--reply", "no such window "}, "activated 1"},
        {"not handled", {"--listen", "other"}, "activated 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = lkwin::unique_app_name("activate");
        auto primary = lkwin::start_primary(name, c.primary_options);
        auto secondary = Child::helper("peer", {name, "--activate", "5000"});
        EXPECT_EQ(secondary->out().until("activated "), c.expected);
        EXPECT_EQ(secondary->wait(), 0u);
    }
}

// Plain requests and waiting ones from one sender keep their order.
TEST(WindowsAnswers, WaitingAndPlainRequestsKeepTheirOrder) {
    const std::string name = lkwin::unique_app_name("order");
    auto primary = lkwin::start_primary(name, {"--listen", "ask", "--reply", "re:"});
    auto secondary = Child::helper("peer", {name, "--send", "ask", "one", "--wait", "ask", "two", "60000"});
    EXPECT_EQ(primary->out().until("got "), "got ask one");
    EXPECT_EQ(primary->out().until("got "), "got ask two");
    EXPECT_EQ(secondary->out().until("answer "), "answer 1 re:two");
}

}  // namespace
