// Answers from the primary to a secondary that waits for them, with real
// processes: lk_peer plays both parts (--reply, --defer-ms, --wait).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

using lktest::kSameUser;
constexpr uid_t kAttacker = 65533;
constexpr uid_t kApp = 65534;

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Names of the answer sockets that exist now ("lonekeep-answer-..."), as
// /proc/net/unix shows abstract names: with a leading "@".
std::vector<std::string> answer_sockets() {
    std::vector<std::string> names;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        const auto at = line.find("@lonekeep-answer-");
        if (at != std::string::npos) names.push_back(line.substr(at + 1));
    }
    return names;
}

// Milliseconds from an "answer-ms N" line.
long answer_ms(Child& secondary) {
    const std::string line = secondary.wait_for_line("answer-ms ", 60s);
    return line.empty() ? -1 : static_cast<long>(lktest::PeerLine(line, "answer-ms ").number(0));
}

class AnswersTest : public lktest::AppTest {
protected:
    // A primary with these options that holds until its stdin closes.
    std::unique_ptr<Child> start_primary(const std::vector<std::string>& options, uid_t user = kSameUser) {
        std::vector<std::string> args = options;
        args.push_back("--hold");
        return AppTest::start_primary(args, user);
    }

    std::unique_ptr<Child> start_waiting(const std::string& handle, const std::string& data, int timeout_ms,
                                         uid_t user = kSameUser) {
        return std::make_unique<Child>(
            peer_args(name, {"--wait", handle, data, std::to_string(timeout_ms)}), user);
    }
};

struct OutcomeCase {
    const char* what;
    std::vector<std::string> primary;  // empty: no primary runs
    std::string data;
    int timeout_ms;
    std::string expected;  // the "answer ..." line
};

TEST_F(AnswersTest, WaitingSendGetsTheOutcomeAndTheText) {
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
        name = lktest::unique_app_name("outcome");
        lktest::AppCleanup case_cleanup(name);
        std::unique_ptr<Child> primary;
        if (!c.primary.empty()) primary = start_primary(c.primary);

        auto secondary = start_waiting("open", c.data, c.timeout_ms);
        EXPECT_EQ(secondary->wait_for_line("answer ", 60s), c.expected);
        const long took = answer_ms(*secondary);
        EXPECT_EQ(secondary->wait_exit(), 0);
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

TEST_F(AnswersTest, DeferredAnswerFromAnotherThreadArrivesWhenGiven) {
    auto primary = start_primary({"--listen", "open", "--defer-ms", "2000", "--reply", "closed "});
    auto secondary = start_waiting("open", "notes.txt", 60000);
    EXPECT_EQ(secondary->wait_for_line("answer ", 60s), "answer 1 closed notes.txt");
    EXPECT_GE(answer_ms(*secondary), 1900);
    EXPECT_FALSE(primary->wait_for_line("replied ").empty());
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

TEST_F(AnswersTest, ReleaseAnswersEveryOpenTicketWithMinusOne) {
    auto primary = start_primary({"--listen", "open", "--defer-ms", "600000"});
    auto secondary = start_waiting("open", "a.txt", 120000);
    ASSERT_FALSE(primary->wait_for_line("got open").empty());
    primary->close_stdin();  // LK_release with the ticket still open
    EXPECT_EQ(secondary->wait_for_line("answer ", 30s), "answer -1 <none>");
    EXPECT_LT(answer_ms(*secondary), 60000);
    EXPECT_EQ(primary->wait_exit(), 0);
}

TEST_F(AnswersTest, KilledPrimaryEndsTheWaitLongBeforeTheTimeout) {
    for (const char* busy : {"--slow-ms", "--defer-ms"}) {
        SCOPED_TRACE(busy);
        name = lktest::unique_app_name("killed-primary");
        lktest::AppCleanup case_cleanup(name);
        auto primary = start_primary({"--listen", "open", busy, "600000"});
        auto secondary = start_waiting("open", "a.txt", 120000);
        // --slow-ms prints its line only after the sleep: wait for the
        // request to leave the queue instead.
        ASSERT_TRUE(lktest::eventually(
            [&] {
                const int queue = lktest::queue_id_for(name);
                if (queue == -1) return false;
                const msqid_ds ds = lktest::stat_queue(queue);
                return ds.msg_stime != 0 && ds.msg_qnum == 0;  // sent and taken
            },
            30s));
        const auto killed_at = std::chrono::steady_clock::now();
        primary->kill_now(SIGKILL);
        EXPECT_EQ(secondary->wait_for_line("answer ", 60s), "answer -1 <none>");
        const auto noticed = std::chrono::steady_clock::now() - killed_at;
        // About 100 ms on an idle machine; far below the 120 s timeout here.
        EXPECT_LT(noticed, 10s);
        EXPECT_EQ(secondary->wait_exit(), 0);
    }
}

// A secondary killed while it waits leaves nothing in the kernel: the test
// runs in an IPC namespace of its own, so every queue listed is this test's.
TEST_F(AnswersTest, KilledSecondaryLeavesNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for an IPC namespace of its own";
    ASSERT_EQ(::unshare(CLONE_NEWIPC), 0) << std::strerror(errno);

    auto primary = start_primary({"--listen", "open", "--defer-ms", "1500", "--reply", "late "});
    ASSERT_TRUE(lktest::eventually([&] { return lktest::queue_id_for(name) != -1; }));
    const int queue = lktest::queue_id_for(name);

    // Killed before its request could go out, and while the primary works on it.
    auto early = start_waiting("open", "early", 60000);
    early->kill_now(SIGKILL);
    const std::vector<std::string> sockets_before = answer_sockets();
    auto waiting = start_waiting("open", "late", 60000);
    ASSERT_FALSE(primary->wait_for_line("got open late").empty());
    std::vector<std::string> ours;
    ASSERT_TRUE(lktest::eventually([&] {
        ours.clear();
        for (const auto& socket : answer_sockets()) {
            if (std::find(sockets_before.begin(), sockets_before.end(), socket) == sockets_before.end()) {
                ours.push_back(socket);
            }
        }
        return !ours.empty();
    }));
    waiting->kill_now(SIGKILL);
    waiting->wait_exit();

    // The primary answers into the void and stays well: the next one is answered.
    auto next = start_waiting("open", "next", 60000);
    EXPECT_EQ(next->wait_for_line("answer ", 60s), "answer 1 late next");

    std::ifstream msg_table("/proc/sysvipc/msg");
    std::string header, row, extra;
    std::getline(msg_table, header);
    ASSERT_TRUE(std::getline(msg_table, row)) << "the primary's queue";
    EXPECT_FALSE(std::getline(msg_table, extra)) << "no other queue: " << extra;
    EXPECT_EQ(lktest::stat_queue(queue).msg_qnum, 0u);
    for (const auto& socket : ours) {
        const auto now = answer_sockets();
        EXPECT_EQ(std::find(now.begin(), now.end(), socket), now.end()) << socket;
    }
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

TEST_F(AnswersTest, SecondaryThatDoesNotReadItsAnswerHoldsNobodyUp) {
    auto primary = start_primary({"--listen", "open", "--slow-ms", "500", "--reply", "ok "});
    const int queue = lktest::queue_id_for(name);
    auto stopped = start_waiting("open", "first", 60000);
    ASSERT_TRUE(lktest::eventually([&] {
        const msqid_ds ds = lktest::stat_queue(queue);
        return ds.msg_stime != 0 && ds.msg_qnum == 0;  // sent and taken
    }));
    ASSERT_EQ(::kill(stopped->pid(), SIGSTOP), 0);  // it cannot read while the primary answers

    auto next = start_waiting("open", "second", 60000);
    EXPECT_EQ(next->wait_for_line("answer ", 60s), "answer 1 ok second");
    ASSERT_EQ(::kill(stopped->pid(), SIGCONT), 0);
    EXPECT_EQ(stopped->wait_for_line("answer ", 60s), "answer 1 ok first") << "the answer waited for it";
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

TEST_F(AnswersTest, ThirtyTwoWaitingAtOnceAreAllAnswered) {
    constexpr int kSecondaries = 32;
    auto primary = start_primary({"--listen", "open", "--reply", "ok "});
    lktest::StartGate gate;
    std::vector<std::unique_ptr<Child>> secondaries;
    for (int k = 0; k < kSecondaries; ++k) {
        secondaries.push_back(std::make_unique<Child>(
            peer_args(name, {"--wait", "open", "s" + std::to_string(k), "120000"}), kSameUser, &gate));
    }
    gate.open();
    for (int k = 0; k < kSecondaries; ++k) {
        EXPECT_EQ(secondaries[k]->wait_for_line("answer ", 120s), "answer 1 ok s" + std::to_string(k));
    }
    for (auto& secondary : secondaries) EXPECT_EQ(secondary->wait_exit(), 0);
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

TEST_F(AnswersTest, OneSendersOrderIsKeptWhetherItWaitsOrNot) {
    auto primary = start_primary({"--listen", "h", "--reply", ""});
    Child secondary(peer_args(name, {"--send", "h", "1", "--send", "h", "2", "--wait", "h", "3", "30000",
                                     "--wait", "h", "4", "30000", "--burst", "h", "5", "2"}));
    EXPECT_EQ(secondary.wait_exit(30s), 0);
    ASSERT_EQ(primary->wait_for_lines("got h", 6).size(), 6u);
    EXPECT_EQ(primary->lines_starting_with("got h"),
              (std::vector<std::string>{"got h 1", "got h 2", "got h 3", "got h 4", "got h 5 0", "got h 5 1"}));
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

// The attacker's side of the test below: connects to every answer socket and
// writes a forged "handled" answer; prints how many sockets it connected to.
// The secondary may hang up before the write, which then fails: either way
// the forgery must not count.
int forge_answers() {
    int reached = 0;
    for (const std::string& socket_name : answer_sockets()) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
            ++reached;
            const char forged[] = "\x02" "forged";
            ::send(fd, forged, sizeof forged - 1, MSG_NOSIGNAL);
        }
        ::close(fd);
    }
    std::printf("reached %d\n", reached);
    return 0;
}

// Binds the name a killed secondary left free and reports what reaches it
// until its stdin closes.
int listen_in_place_of(const std::string& socket_name) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) return 1;
    std::printf("listening\n");
    std::fflush(stdout);
    int accepted = 0;
    long bytes = 0;
    std::vector<int> connections;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, 2, 100);
        for (int c; (c = ::accept(fd, nullptr, nullptr)) != -1;) {
            ++accepted;
            connections.push_back(c);
        }
        for (const int c : connections) {
            char buffer[8192];
            const ssize_t n = ::recv(c, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) bytes += n;
        }
        if (fds[1].revents != 0) break;
    }
    std::printf("accepted %d bytes %ld\n", accepted, bytes);
    return 0;
}

TEST_F(AnswersTest, AnotherUserCanNeitherAnswerNorReadAnAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";

    // Forging: the attacker reaches the waiting secondary's socket, which
    // takes answers only from the primary.
    auto primary = start_primary({"--listen", "open", "--defer-ms", "3000", "--reply", "real "}, kApp);
    auto secondary = start_waiting("open", "x", 60000, kApp);
    ASSERT_FALSE(primary->wait_for_line("got open x").empty());
    Child forger(forge_answers, kAttacker);
    const std::string reached = forger.wait_for_line("reached ");
    ASSERT_FALSE(reached.empty());
    EXPECT_NE(reached, "reached 0") << "the forger must get through to the socket";
    EXPECT_EQ(secondary->wait_for_line("answer ", 60s), "answer 1 real x");
    EXPECT_EQ(forger.wait_exit(), 0);

    // Reading: the secondary dies, the attacker takes its socket's name, and
    // the primary, answering later, writes nothing there: it answers over the
    // connection it made when it received the request, which the death
    // ended, and connects anew (then sees another user and hangs up) only
    // when it had none.
    const std::vector<std::string> before = answer_sockets();
    auto victim = start_waiting("open", "y", 60000, kApp);
    ASSERT_FALSE(primary->wait_for_line("got open y").empty());
    std::string victim_socket;
    for (const auto& socket : answer_sockets()) {
        if (std::find(before.begin(), before.end(), socket) == before.end()) victim_socket = socket;
    }
    ASSERT_FALSE(victim_socket.empty());
    victim->kill_now(SIGKILL);
    victim->wait_exit();
    Child thief([&] { return listen_in_place_of(victim_socket); }, kAttacker);
    ASSERT_EQ(thief.wait_for_line("listening"), "listening");
    ASSERT_EQ(primary->wait_for_lines("replied ", 2, 30s).size(), 2u);
    thief.close_stdin();
    const std::string reached_thief = thief.wait_for_line("accepted ");
    EXPECT_TRUE(reached_thief == "accepted 0 bytes 0" || reached_thief == "accepted 1 bytes 0") << reached_thief;
    EXPECT_EQ(thief.wait_exit(), 0);

    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

}  // namespace
