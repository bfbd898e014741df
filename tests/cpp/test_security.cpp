// Another local user against the application: planted lock files and queues
// under the application's name, and attempts on the primary's own queue.
// Root bypasses permission checks, so every party runs as an unprivileged
// user: the attacker as uid 65533, the application as uid 65534.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "PlatformIPCWatcher.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

constexpr uid_t kAttacker = 65533;
constexpr uid_t kApp = 65534;

// Whether pid holds any flock, by /proc/locks ("N: FLOCK ADVISORY WRITE PID ...").
bool holds_a_flock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string field;
        while (fields >> field && field != "FLOCK") {
        }
        std::string advisory, mode, holder;
        if (fields >> advisory >> mode >> holder && holder == std::to_string(pid)) return true;
    }
    return false;
}

enum class PlantedLock { none, held_writable, read_only, symlink };

struct PlantCase {
    const char* what;
    PlantedLock lock;
    int queue_mode;  // 0: no queue planted
};

class SecurityTest : public lktest::AppTest {
protected:
    SecurityTest() : victim_dir("/tmp/lk-victim-" + std::to_string(::getpid())) {
        if (::geteuid() != 0) return;
        ::mkdir(victim_dir.c_str(), 0700);
        EXPECT_EQ(::chown(victim_dir.c_str(), kApp, kApp), 0);
    }
    ~SecurityTest() override {
        ::unlink((victim_dir + "/planted-target").c_str());
        ::rmdir(victim_dir.c_str());
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    }

    // The attacker plants what the case names and keeps any lock it took
    // until its stdin closes.
    std::unique_ptr<Child> plant(const PlantCase& c) {
        const std::string lock = lktest::lock_path(name);
        const std::string target = victim_dir + "/planted-target";
        const key_t key = UnixIPCWatcher::generate_ipc_key(name.c_str());
        auto attacker = std::make_unique<Child>(
            [=] {
                ::umask(0);
                if (c.lock == PlantedLock::symlink && ::symlink(target.c_str(), lock.c_str()) != 0) return 1;
                if (c.lock == PlantedLock::held_writable || c.lock == PlantedLock::read_only) {
                    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL,
                                          c.lock == PlantedLock::read_only ? 0644 : 0666);
                    if (fd == -1) return 2;
                    if (c.lock == PlantedLock::held_writable && ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
                }
                if (c.queue_mode != 0 && ::msgget(key, IPC_CREAT | IPC_EXCL | c.queue_mode) == -1) return 4;
                std::printf("planted\n");
                std::fflush(stdout);
                char byte;
                while (::read(STDIN_FILENO, &byte, 1) > 0) {
                }
                return 0;
            },
            kAttacker);
        EXPECT_EQ(attacker->wait_for_line("planted"), "planted") << c.what;
        return attacker;
    }

    std::string victim_dir;
};

TEST_F(SecurityTest, PlantedLockFilesAndQueuesNeitherStopTheAppNorReceiveItsRequests) {
    const PlantCase cases[] = {
        {"lock file writable by all and locked by its owner", PlantedLock::held_writable, 0},
        {"lock file the app cannot open", PlantedLock::read_only, 0},
        {"lock file that is a symlink into the app's files", PlantedLock::symlink, 0},
        {"queue open to all", PlantedLock::none, 0666},
        {"queue others may write to", PlantedLock::none, 0622},
        {"locked lock file and a queue open to all", PlantedLock::held_writable, 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto attacker = plant(c);
        const int planted_queue = lktest::queue_id_for(name);

        Child app(peer_args(name, {"--listen", "ping", "--hold"}), kApp);
        ASSERT_EQ(app.wait_for_line("role "), "role primary") << "the app must still start";
        ASSERT_FALSE(app.wait_for_line("ready").empty());
        if (c.lock != PlantedLock::none) {
            EXPECT_FALSE(holds_a_flock(app.pid())) << "a lock file the app does not own proves nothing";
        }
        EXPECT_FALSE(lktest::file_exists(victim_dir + "/planted-target"))
            << "the app must not create files where another user points it";

        Child second(peer_args(name, {"--send", "ping", "secret path"}), kApp);
        EXPECT_EQ(second.wait_exit(), 0);
        if (c.queue_mode != 0) {
            EXPECT_EQ(lktest::stat_queue(planted_queue).msg_qnum, 0u) << "nothing may go into the planted queue";
        }
        EXPECT_TRUE(app.lines_starting_with("got ").empty());

        app.close_stdin();
        EXPECT_EQ(app.wait_exit(), 0);
        attacker->close_stdin();
        EXPECT_EQ(attacker->wait_exit(), 0);
        ::unlink(lktest::lock_path(name).c_str());
        ::unlink((victim_dir + "/planted-target").c_str());
        if (planted_queue != -1) ::msgctl(planted_queue, IPC_RMID, nullptr);
    }
}

TEST_F(SecurityTest, AnotherUserCannotUseOrRemoveThePrimarysQueue) {
    Child app(peer_args(name, {"--listen", "ping", "--hold"}), kApp);
    ASSERT_EQ(app.wait_for_line("role "), "role primary");
    int queue = -1;
    ASSERT_TRUE(lktest::eventually([&] { return (queue = lktest::queue_id_for(name)) != -1; }));

    const std::string forged = lktest::record_body(lktest::payload("ping", "forged"));
    const int outcome = lktest::run_in_child_as(kAttacker, [&] {
        if (lktest::send_raw(queue, 1, forged) || errno != EACCES) return 1;
        char buffer[8192];
        if (::msgrcv(queue, buffer, sizeof buffer - sizeof(long), 0, IPC_NOWAIT) != -1 || errno != EACCES) return 2;
        msqid_ds ds{};
        if (::msgctl(queue, IPC_STAT, &ds) != -1 || errno != EACCES) return 3;
        if (::msgctl(queue, IPC_RMID, nullptr) != -1 || errno != EPERM) return 4;
        return 0;
    });
    EXPECT_EQ(outcome, 0) << "1 send, 2 receive, 3 stat, 4 remove was allowed";
    EXPECT_EQ(lktest::queue_id_for(name), queue);

    Child second(peer_args(name, {"--send", "ping", "genuine"}), kApp);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(app.wait_for_line("got "), "got ping genuine");
    app.close_stdin();
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(app.lines_starting_with("got "), std::vector<std::string>{"got ping genuine"});
}

}  // namespace
