// Answers from the primary to a secondary that waits for them, with real
// processes: lk_peer plays both parts (--reply, --defer-ms, --wait,
// --activate). Run over every transport of every platform; what only the
// System V transport's answer sockets show is in test_sysv_answers.cpp.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Lonekeep.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::kSameUser;
using lktest::peer_args;

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Milliseconds from an "answer-ms N" line.
long answer_ms(Child& secondary) {
    // If no such line comes within 60 s the result is -1, which fails a lower bound such as the
    // 1900 ms one below.
    const std::string line = secondary.wait_for_line("answer-ms ", 60s);
    return line.empty() ? -1 : static_cast<long>(lktest::PeerLine(line, "answer-ms ").number(0));
}

using AnswersTest = lktest::AnswerPeers<lktest::TransportAppTest>;

struct OutcomeCase {
    const char* what;
    std::vector<std::string> primary;  // empty: no primary runs
    std::string data;
    int timeout_ms;
    std::string expected;  // the "answer ..." line
};

TEST_P(AnswersTest, WaitingSendGetsTheOutcomeAndTheText) {
    // Each "€" takes 3 bytes, so the reply alone passes the 7168-byte limit. The cut falls at 2389
    // * 3 = 7167 bytes, and the data "x", which is appended to the reply, never shows in the
    // answer.
    const std::string euros = repeated("€", 3000);  // 9000 bytes
    const OutcomeCase cases[] = {
        {"handled with a text", {"--listen", "open", "--reply", "opened "}, "día 😀.txt", 30000,
         "answer 1 opened día 😀.txt"},
        {"handled without a text", {"--listen", "open"}, "a.txt", 30000, "answer 1 <none>"},
        {"an empty text is a text", {"--listen", "open", "--reply", ""}, "", 30000, "answer 1 "},
        // 7168 / 3 = 2389 whole characters; the 2390th would not fit.
        {"a long text is cut at a character boundary", {"--listen", "open", "--reply", euros}, "x", 30000,
         "answer 1 " + repeated("€", 2389)},
        {"no callback for the handle", {"--listen", "other"}, "a.txt", 30000, "answer 0 <none>"},
        {"no primary", {}, "a.txt", 30000, "answer -1 <none>"},
        {"the time runs out", {"--listen", "open", "--slow-ms", "5000"}, "a.txt", 400, "answer -1 <none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh name for each case, set before its peers start, keeps leftovers of the previous
        // case from answering this one.
        name = lktest::unique_app_name("outcome");
        lktest::AppCleanup case_cleanup(name);
        std::unique_ptr<Child> primary;
        if (!c.primary.empty()) primary = start_primary(c.primary);

        auto secondary = start_waiting("open", c.data, c.timeout_ms);
        EXPECT_EQ(secondary->wait_for_line("answer ", 60s), c.expected);
        const long took = answer_ms(*secondary);
        EXPECT_EQ(secondary->wait_exit(), 0);
        // Only the 400 ms case gets here. Its callback runs for 5000 ms, so a wait that ended with
        // the callback instead of the timeout would break the 4000 ms bound.
        if (c.timeout_ms < 1000) {
            EXPECT_GE(took, c.timeout_ms);
            EXPECT_LT(took, 4000) << "the timeout covers the whole call";
        }
        if (primary) {
            primary->close_stdin();
            EXPECT_EQ(primary->wait_exit(30s), 0);
        }
    }
}

TEST_P(AnswersTest, DeferredAnswerFromAnotherThreadArrivesWhenGiven) {
    auto primary = start_primary({"--listen", "open", "--defer-ms", "2000", "--reply", "closed "});
    auto secondary = start_waiting("open", "notes.txt", 60000);
    EXPECT_EQ(secondary->wait_for_line("answer ", 60s), "answer 1 closed notes.txt");
    // An answer sent as the callback returns would come far sooner; 100 ms of slack are left below
    // the 2000 ms deferral.
    EXPECT_GE(answer_ms(*secondary), 1900);
    EXPECT_FALSE(primary->wait_for_line("replied ").empty());
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

TEST_P(AnswersTest, ReleaseAnswersEveryOpenTicketWithMinusOne) {
    // The ten-minute deferral outlasts the secondary's 120 s timeout, so the deferred answer
    // itself cannot arrive during the wait.
    auto primary = start_primary({"--listen", "open", "--defer-ms", "600000"});
    auto secondary = start_waiting("open", "a.txt", 120000);
    // The ticket must exist before stdin closes. Otherwise the primary could be gone before the
    // request comes, and the -1 would only mean that no primary runs.
    ASSERT_FALSE(primary->wait_for_line("got open").empty());
    primary->close_stdin();  // LK_release with the ticket still open
    EXPECT_EQ(secondary->wait_for_line("answer ", 30s), "answer -1 <none>");
    // A timeout gives -1 as well, so the time tells them apart: the release must end the wait
    // within half of the 120 s.
    EXPECT_LT(answer_ms(*secondary), 60000);
    EXPECT_EQ(primary->wait_exit(), 0);
}

TEST_P(AnswersTest, KilledPrimaryEndsTheWaitLongBeforeTheTimeout) {
    // The primary's callback is running (--slow-ms) or has deferred its
    // answer (--defer-ms) when it is killed.
    const std::pair<const char*, const char*> cases[] = {{"--slow-ms", "busy open"}, {"--defer-ms", "got open"}};
    // The first string is the option that keeps the request unanswered for ten minutes, the second
    // the line that shows the primary has it.
    for (const auto& [busy, taken] : cases) {
        SCOPED_TRACE(busy);
        name = lktest::unique_app_name("killed-primary");
        lktest::AppCleanup case_cleanup(name);
        auto primary = start_primary({"--listen", "open", busy, "600000"});
        auto secondary = start_waiting("open", "a.txt", 120000);
        ASSERT_NE(primary->wait_for_line(taken, 30s), "");
        const auto killed_at = std::chrono::steady_clock::now();
        // A killed process cannot run LK_release, so nothing answers the open request on its
        // behalf.
        primary->kill_now();
        EXPECT_EQ(secondary->wait_for_line("answer ", 60s), "answer -1 <none>");
        const auto noticed = std::chrono::steady_clock::now() - killed_at;
        // About 100 ms on an idle machine; far below the 120 s timeout here.
        EXPECT_LT(noticed, 10s);
        EXPECT_EQ(secondary->wait_exit(), 0);
    }
}

#ifndef _WIN32
// POSIX only: Windows has no SIGSTOP to hold a secondary still.
TEST_P(AnswersTest, SecondaryThatDoesNotReadItsAnswerHoldsNobodyUp) {
    // The 500 ms callback leaves time to stop the first secondary after its request is taken and
    // before its answer is sent.
    auto primary = start_primary({"--listen", "open", "--slow-ms", "500", "--reply", "ok "});
    auto stopped = start_waiting("open", "first", 60000);
    ASSERT_TRUE(lktest::eventually([&] { return requests_taken(); }));
    ASSERT_EQ(::kill(stopped->pid(), SIGSTOP), 0);  // it cannot read while the primary answers

    auto next = start_waiting("open", "second", 60000);
    // The first secondary is still stopped here, so this answer shows that the primary got past
    // it. SIGCONT must not come earlier.
    EXPECT_EQ(next->wait_for_line("answer ", 60s), "answer 1 ok second");
    ASSERT_EQ(::kill(stopped->pid(), SIGCONT), 0);
    EXPECT_EQ(stopped->wait_for_line("answer ", 60s), "answer 1 ok first") << "the answer waited for it";
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}
#endif

TEST_P(AnswersTest, ThirtyTwoWaitingAtOnceAreAllAnswered) {
    constexpr int kSecondaries = 32;
    auto primary = start_primary({"--listen", "open", "--reply", "ok "});
    lktest::StartGate gate;
    std::vector<std::unique_ptr<Child>> secondaries;
    for (int k = 0; k < kSecondaries; ++k) {
        // The children share one gate that opens only after the last is created, so that their
        // sends come close together rather than spread over 32 process starts.
        secondaries.push_back(std::make_unique<Child>(
            peer_args(name, {"--wait", "open", "s" + std::to_string(k), "120000"}), kSameUser, &gate));
    }
    gate.open();
    for (int k = 0; k < kSecondaries; ++k) {
        // Each secondary must get its own text back, "answer 1 ok s7" for k = 7, so swapped
        // answers would show.
        EXPECT_EQ(secondaries[k]->wait_for_line("answer ", 120s), "answer 1 ok s" + std::to_string(k));
    }
    for (auto& secondary : secondaries) EXPECT_EQ(secondary->wait_exit(), 0);
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

TEST_P(AnswersTest, OneSendersOrderIsKeptWhetherItWaitsOrNot) {
    auto primary = start_primary({"--listen", "h", "--reply", ""});
    // One process works through the options in order: two plain sends, two waiting ones and a
    // burst of 2, which adds an index to its data. That makes the 6 lines expected.
    Child secondary(peer_args(name, {"--send", "h", "1", "--send", "h", "2", "--wait", "h", "3", "30000",
                                     "--wait", "h", "4", "30000", "--burst", "h", "5", "2"}));
    EXPECT_EQ(secondary.wait_exit(30s), 0);
    // Sends that do not wait may be dispatched after the secondary has exited, so all six lines
    // are awaited before their order is compared.
    ASSERT_EQ(primary->wait_for_lines("got h", 6).size(), 6u);
    EXPECT_EQ(primary->lines_starting_with("got h"),
              (std::vector<std::string>{"got h 1", "got h 2", "got h 3", "got h 4", "got h 5 0", "got h 5 1"}));
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

// LK_activate_primary: 1 when the primary handles the activation request
// (its answer names a window, which the library then tries to raise), 0
// when it runs without handling it, -1 when none runs.
TEST_P(AnswersTest, ActivatePrimaryGivesTheOutcomeOfTheActivationRequest) {
    // In the handled case the reply names no real window and 1 is still expected: the result tells
    // whether the request was handled, not whether a window was raised.
    const struct {
        const char* what;
        std::vector<std::string> primary;  // empty: no primary runs
        std::string expected;
    } cases[] = {
        {"handled", {"--listen", LK_ACTIVATION_HANDLE, "--reply", "no such window "}, "activated 1"},
        {"not handled", {"--listen", "other"}, "activated 0"},
        {"no primary", {}, "activated -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        name = lktest::unique_app_name("activate");
        lktest::AppCleanup case_cleanup(name);
        std::unique_ptr<Child> primary;
        if (!c.primary.empty()) primary = start_primary(c.primary);
        Child secondary(peer_args(name, {"--activate", "5000"}));
        EXPECT_EQ(secondary.wait_for_line("activated ", 60s), c.expected);
        EXPECT_EQ(secondary.wait_exit(), 0);
    }
}

// TEST_P only defines the tests; this line instantiates them for the transports.
LK_TESTS_OVER_TRANSPORTS(AnswersTest);

}  // namespace
