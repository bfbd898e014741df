// The System V transport's answer sockets with real processes: what a killed
// secondary leaves in the kernel, and what another user can do with the
// abstract socket names, which anyone can read in /proc/net/unix.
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
#include <string>
#include <vector>

#include "posix_extras.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

using lktest::kSameUser;
constexpr uid_t kAttacker = 65533;
constexpr uid_t kApp = 65534;


using SysvAnswersTest = lktest::AnswerPeers<lktest::AppTest>;

// A secondary killed while it waits leaves nothing in the kernel: the test
// runs in an IPC namespace of its own, so every queue listed is this test's.
TEST_F(SysvAnswersTest, KilledSecondaryLeavesNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for an IPC namespace of its own";
    ASSERT_EQ(::unshare(CLONE_NEWIPC), 0) << std::strerror(errno);

    auto primary = start_primary({"--listen", "open", "--defer-ms", "1500", "--reply", "late "});
    ASSERT_TRUE(lktest::eventually([&] { return lktest::queue_id_for(name) != -1; }));
    const int queue = lktest::queue_id_for(name);

    // Killed before its request could go out, and while the primary works on it.
    auto early = start_waiting("open", "early", 60000);
    early->kill_now();
    const std::vector<std::string> sockets_before = lktest::answer_sockets();
    auto waiting = start_waiting("open", "late", 60000);
    ASSERT_FALSE(primary->wait_for_line("got open late").empty());
    std::vector<std::string> ours;
    ASSERT_TRUE(lktest::eventually([&] {
        ours.clear();
        for (const auto& socket : lktest::answer_sockets()) {
            if (std::find(sockets_before.begin(), sockets_before.end(), socket) == sockets_before.end()) {
                ours.push_back(socket);
            }
        }
        return !ours.empty();
    }));
    waiting->kill_now();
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
        const auto now = lktest::answer_sockets();
        EXPECT_EQ(std::find(now.begin(), now.end(), socket), now.end()) << socket;
    }
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
}

// The attacker's side of the test below: connects to every answer socket and
// writes a forged "handled" answer; prints how many sockets it connected to.
// The secondary may hang up before the write, which then fails: either way
// the forgery must not count.
int forge_answers() {
    int reached = 0;
    for (const std::string& socket_name : lktest::answer_sockets()) {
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

TEST_F(SysvAnswersTest, AnotherUserCanNeitherAnswerNorReadAnAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";

    // Forging: the attacker reaches the waiting secondary's socket, which
    // takes answers only from the primary.
    auto primary = start_primary({"--listen", "open", "--defer-ms", "3000", "--reply", "real "}, kApp);
    auto secondary = start_waiting("open", "x", 60000, kApp);
    ASSERT_FALSE(primary->wait_for_line("got open x").empty());
    lktest::ForkedChild forger(forge_answers, kAttacker);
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
    const std::vector<std::string> before = lktest::answer_sockets();
    auto victim = start_waiting("open", "y", 60000, kApp);
    ASSERT_FALSE(primary->wait_for_line("got open y").empty());
    std::string victim_socket;
    for (const auto& socket : lktest::answer_sockets()) {
        if (std::find(before.begin(), before.end(), socket) == before.end()) victim_socket = socket;
    }
    ASSERT_FALSE(victim_socket.empty());
    victim->kill_now();
    victim->wait_exit();
    lktest::ForkedChild thief([&] { return listen_in_place_of(victim_socket); }, kAttacker);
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
