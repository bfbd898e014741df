// Another local user against the application: planted lock files and queues
// under the application's name, attempts on the primary's own queue, and a
// flood of connections to a waiting secondary's answer socket.
// Root bypasses permission checks, so every party runs as an unprivileged
// user: the attacker as uid 65533, the application as uid 65534.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LinuxAppInstance.h"
#include "PlatformIPCWatcher.h"
#include "posix_extras.h"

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

sockaddr_un abstract_address(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// Whether the listener under the abstract name takes no more connections.
bool backlog_is_full(const std::string& name) {
    socklen_t length = 0;
    const sockaddr_un address = abstract_address(name, length);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool full = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno == EAGAIN;
    ::close(fd);
    return full;
}

// Connects to the abstract name until its listener's backlog is full (or
// 64 times); keeps the connections in held, so that the listener has them
// all to take and hang up on.
void fill_backlog(const std::string& name, std::vector<int>& held) {
    socklen_t length = 0;
    const sockaddr_un address = abstract_address(name, length);
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd == -1) return;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::close(fd);
            return;
        }
        held.push_back(fd);
    }
}

// Another user's flood: threads that keep every answer socket's backlog
// full until stdin closes. Says "flooding" once it has filled the backlogs
// of at least `sockets` answer sockets in one pass.
int flood_answer_sockets(size_t sockets) {
    constexpr size_t kMostHeld = 256;  // per thread
    constexpr unsigned kPassesPerLookUp = 64;
    std::atomic<bool> stop{false};
    std::atomic<bool> told{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            std::vector<int> held;
            std::vector<std::string> names;
            for (unsigned pass = 0; !stop; ++pass) {
                // Reading the table is slow: the names are looked up anew
                // now and then, and filled again and again in between.
                if (pass % kPassesPerLookUp == 0) names = lktest::answer_sockets();
                for (const std::string& name : names) fill_backlog(name, held);
                if (names.size() >= sockets && !told.exchange(true)) {
                    std::printf("flooding\n");
                    std::fflush(stdout);
                }
                if (held.size() < kMostHeld) continue;
                for (const int fd : held) ::close(fd);
                held.clear();
            }
            for (const int fd : held) ::close(fd);
        });
    }
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    return 0;
}

enum class PlantedLock { none,
                         held_writable,
                         read_only,
                         symlink,
                         fifo };

struct PlantCase {
    const char* what;
    PlantedLock lock;
    int queue_mode;  // 0: no queue planted
};

// /tmp/<name>.lock, where another user plants: the place of the System V
// transport, whichever transport this process would choose at the moment.
std::string tmp_lock_path(const std::string& app) { return LinuxAppInstance::lock_file_path(app); }

class SecurityTest : public lktest::AppTest {
protected:
    // The app's own runtime folder: where its launches meet when another
    // user took its place in /tmp.
    SecurityTest()
        : victim_dir("/tmp/lk-victim-" + std::to_string(::getpid())), app_runtime(victim_dir + "/run") {
        if (::geteuid() != 0) return;
        for (const std::string& folder : {victim_dir, app_runtime}) {
            ::mkdir(folder.c_str(), 0700);
            EXPECT_EQ(::chown(folder.c_str(), kApp, kApp), 0);
        }
        ::setenv("XDG_RUNTIME_DIR", app_runtime.c_str(), 1);
    }
    ~SecurityTest() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ignored;
        std::filesystem::remove_all(victim_dir, ignored);
        if (own_folder().rfind("/tmp/", 0) == 0) std::filesystem::remove_all(own_folder(), ignored);
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    }

    // The attacker plants what the case names and keeps any lock it took
    // until its stdin closes.
    std::unique_ptr<Child> plant(const PlantCase& c) {
        const std::string lock = tmp_lock_path(name);
        const std::string target = victim_dir + "/planted-target";
        const key_t key = UnixIPCWatcher::generate_ipc_key(name.c_str());
        auto attacker = std::make_unique<lktest::ForkedChild>(
            [=] {
                ::umask(0);
                if (c.lock == PlantedLock::symlink && ::symlink(target.c_str(), lock.c_str()) != 0) return 1;
                if (c.lock == PlantedLock::fifo && ::mkfifo(lock.c_str(), 0666) != 0) return 1;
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

    // The lock file of the app's launches in their own folder.
    // Where the app user's launches meet outside /tmp: chosen by the uid.
    static std::string own_folder() {
        const std::string runtime = "/run/user/" + std::to_string(kApp);
        struct stat st {};
        if (::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == kApp) return runtime + "/lonekeep";
        return "/tmp/lonekeep-" + std::to_string(kApp);
    }
    std::string own_lock_path() const { return own_folder() + "/" + name + ".lock"; }

    std::string victim_dir;
    std::string app_runtime;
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
        // A lock file the app does not own proves nothing: the app meets its
        // other launches in its own folder instead, and locks the file there.
        const bool lock_planted = c.lock != PlantedLock::none;
        EXPECT_TRUE(holds_a_flock(app.pid()));
        EXPECT_EQ(lktest::file_exists(own_lock_path()), lock_planted);
        EXPECT_FALSE(lktest::file_exists(victim_dir + "/planted-target"))
            << "the app must not create files where another user points it";

        Child second(peer_args(name, {"--send", "ping", "secret path"}), kApp);
        EXPECT_EQ(second.wait_for_line("role "), "role secondary");
        EXPECT_EQ(second.wait_exit(), 0);
        if (c.queue_mode != 0) {
            EXPECT_EQ(lktest::stat_queue(planted_queue).msg_qnum, 0u) << "nothing may go into the planted queue";
        }
        if (lock_planted) {
            EXPECT_EQ(app.wait_for_line("got "), "got ping secret path");
        } else {
            EXPECT_TRUE(app.lines_starting_with("got ").empty());
        }

        app.close_stdin();
        EXPECT_EQ(app.wait_exit(), 0);
        attacker->close_stdin();
        EXPECT_EQ(attacker->wait_exit(), 0);
        ::unlink(tmp_lock_path(name).c_str());
        ::unlink((victim_dir + "/planted-target").c_str());
        if (planted_queue != -1) ::msgctl(planted_queue, IPC_RMID, nullptr);
    }
}

// Launches started together over a squatted /tmp/<name>.lock elect one
// primary in their own folder, and every other launch's request reaches it.
// The tool, run as the app's user, looks there too, says why, and does not
// hang on a fifo.
TEST_F(SecurityTest, SquattedLockPathLaunchesMeetInTheirOwnFolder) {
    const PlantCase cases[] = {
        {"regular file the app cannot open", PlantedLock::read_only, 0},
        {"regular file the app can open", PlantedLock::held_writable, 0},
        {"fifo", PlantedLock::fifo, 0},
        {"symlink", PlantedLock::symlink, 0},
    };
    constexpr int kLaunches = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto attacker = plant(c);
        lktest::StartGate gate;
        std::vector<std::unique_ptr<Child>> launches;
        for (int i = 0; i < kLaunches; ++i) {
            const std::string tag = "from-" + std::to_string(i);
            launches.push_back(std::make_unique<Child>(
                peer_args(name, {"--listen", "ping", "--send", "ping", tag, "--hold"}), kApp, &gate));
        }
        gate.open();
        std::vector<int> primaries;
        for (int i = 0; i < kLaunches; ++i) {
            if (launches[i]->wait_for_line("role ") == "role primary") primaries.push_back(i);
        }
        ASSERT_EQ(primaries.size(), 1u) << "exactly one primary";
        Child& primary = *launches[primaries[0]];
        std::set<std::string> expected;
        for (int i = 0; i < kLaunches; ++i) {
            if (i != primaries[0]) expected.insert("got ping from-" + std::to_string(i));
        }
        const std::vector<std::string> got = primary.wait_for_lines("got ", kLaunches - 1);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
        EXPECT_TRUE(lktest::file_exists(own_lock_path()));

#ifdef LK_TOOL_PATH
        const std::string tool = lktest::copy_runnable_by_others(LK_TOOL_PATH, "lonekeep");
        Child status({tool, "status", name}, kApp);
        EXPECT_EQ(status.wait_exit(), 0) << "a primary runs";
        EXPECT_EQ(status.wait_for_line("scope:"), "scope:   " + own_folder() + "/ (socket transport)");
        EXPECT_EQ(status.wait_for_line("why:").rfind("why:     " + tmp_lock_path(name), 0), 0u);
        EXPECT_EQ(status.wait_for_line("primary:"), "primary: running");
        Child sent({tool, "send", "--wait=2", name, "ping", "from-tool"}, kApp);
        EXPECT_EQ(sent.wait_exit(), 0);
        EXPECT_EQ(primary.wait_for_line("got ping from-tool"), "got ping from-tool");
#endif

        for (auto& launch : launches) launch->close_stdin();
        for (auto& launch : launches) EXPECT_EQ(launch->wait_exit(), 0);
        attacker->close_stdin();
        EXPECT_EQ(attacker->wait_exit(), 0);
        ::unlink(tmp_lock_path(name).c_str());
    }
}

// With /tmp/<name>.lock another user's, the tool only looks: it creates no
// folder of the app's user. A primary in that user's own folder removes the
// folder on release when nothing else is left in it, and leaves it while
// another application's files are there; so does a System V primary, whose
// socket beside the queue lives there.
TEST_F(SecurityTest, OwnFolderIsMadeOnlyByAPrimaryAndRemovedWhenLeftEmpty) {
    const std::string own_folder = SecurityTest::own_folder();
    {
        const std::string plain = name + "-sysv";
        Child primary(peer_args(plain, {"--hold"}), kApp);
        ASSERT_EQ(primary.wait_for_line("role "), "role primary");
        ASSERT_FALSE(primary.wait_for_line("ready").empty());
        EXPECT_TRUE(lktest::file_exists(own_folder)) << "the socket beside the queue";
        primary.close_stdin();
        EXPECT_EQ(primary.wait_exit(), 0);
        EXPECT_FALSE(lktest::file_exists(own_folder));
        ::unlink(tmp_lock_path(plain).c_str());
    }
    auto attacker = plant({"regular file the app cannot open", PlantedLock::read_only, 0});
#ifdef LK_TOOL_PATH
    const std::string tool = lktest::copy_runnable_by_others(LK_TOOL_PATH, "lonekeep");
    for (const char* command : {"status", "activate"}) {
        SCOPED_TRACE(command);
        Child run({tool, command, name}, kApp);
        EXPECT_EQ(run.wait_exit(10s), 1) << "no primary";
        EXPECT_FALSE(lktest::file_exists(own_folder)) << "the tool created " << own_folder;
    }
#endif
    const std::string other = name + "-other";
    for (const bool other_app_runs : {false, true}) {
        SCOPED_TRACE(other_app_runs ? "another application's primary stays" : "alone");
        std::unique_ptr<Child> other_primary;
        if (other_app_runs) {
            ASSERT_EQ(lktest::run_in_child_as(kAttacker, [&] {
                          const std::string lock = tmp_lock_path(other);
                          return ::close(::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
                      }),
                      0);
            other_primary = std::make_unique<Child>(peer_args(other, {"--hold"}), kApp);
            ASSERT_EQ(other_primary->wait_for_line("role "), "role primary");
        }
        Child app(peer_args(name, {"--listen", "ping", "--hold"}), kApp);
        ASSERT_EQ(app.wait_for_line("role "), "role primary");
        ASSERT_FALSE(app.wait_for_line("ready").empty());
        EXPECT_TRUE(lktest::file_exists(own_lock_path()));
        app.close_stdin();
        EXPECT_EQ(app.wait_exit(), 0);
        EXPECT_FALSE(lktest::file_exists(own_lock_path()));
        EXPECT_EQ(lktest::file_exists(own_folder), other_app_runs);
        if (other_primary) {
            other_primary->close_stdin();
            EXPECT_EQ(other_primary->wait_exit(), 0);
            EXPECT_FALSE(lktest::file_exists(own_folder)) << "the last primary removes the folder";
            ::unlink(tmp_lock_path(other).c_str());
        }
    }
    attacker->close_stdin();
    EXPECT_EQ(attacker->wait_exit(), 0);
    ::unlink(tmp_lock_path(name).c_str());
}

// Another user's fifo, or link to a held lock file of this user, at
// /tmp/<name>.lock: every command of the tool ends at once and finds no
// primary (no command follows the link or waits on the fifo).
TEST_F(SecurityTest, ToolNeitherHangsNorFollowsAtASquattedLockPath) {
#ifndef LK_TOOL_PATH
    GTEST_SKIP() << "the tool is not built";
#else
    const std::string tool = lktest::copy_runnable_by_others(LK_TOOL_PATH, "lonekeep");
    const std::string held = victim_dir + "/held.lock";
    for (const PlantedLock planted : {PlantedLock::fifo, PlantedLock::symlink}) {
        SCOPED_TRACE(planted == PlantedLock::fifo ? "fifo" : "link to a held lock file");
        // The app's user holds a lock file of its own, where the link points.
        lktest::ForkedChild holder(
            [&] {
                const int fd = ::open(held.c_str(), O_RDWR | O_CREAT, 0600);
                if (fd == -1 || ::flock(fd, LOCK_EX) != 0) return 1;
                std::printf("holding\n");
                std::fflush(stdout);
                char byte;
                while (::read(STDIN_FILENO, &byte, 1) > 0) {
                }
                return 0;
            },
            kApp);
        ASSERT_EQ(holder.wait_for_line("holding"), "holding");
        const std::string lock = tmp_lock_path(name);
        const auto plant_it = [&] {
            return planted == PlantedLock::fifo ? ::mkfifo(lock.c_str(), 0666) : ::symlink(held.c_str(), lock.c_str());
        };
        ASSERT_EQ(lktest::run_in_child_as(kAttacker, plant_it), 0);

        const std::vector<std::vector<std::string>> commands = {
            {"status", name}, {"send", name, "ping"}, {"send", "--wait=2", name, "ping"}, {"activate", name}};
        for (const auto& command : commands) {
            SCOPED_TRACE(command[0] + " " + command[1]);
            std::vector<std::string> argv{tool};
            argv.insert(argv.end(), command.begin(), command.end());
            Child run(argv, kApp);
            EXPECT_EQ(run.wait_exit(10s), 1) << "no primary, found at once";
        }
        holder.close_stdin();
        EXPECT_EQ(holder.wait_exit(), 0);
        ::unlink(lock.c_str());
    }
#endif
}

// Another user who keeps connecting to the waiting secondaries' answer
// sockets, whose names anybody can read, fills their backlogs; every answer
// still arrives. The secondaries are stopped while the flood fills their
// backlogs (as a secondary the scheduler leaves waiting is), and go on just
// after the primary, which meets full backlogs when it takes the requests.
TEST_F(SecurityTest, AnswersArriveWhileAnotherUserFloodsTheAnswerSockets) {
    constexpr size_t kSecondaries = 20;
    auto primary = start_primary({"--listen", "ping", "--reply", "ok ", "--hold"}, kApp);
    ASSERT_EQ(::kill(primary->pid(), SIGSTOP), 0);
    std::vector<std::unique_ptr<Child>> secondaries;
    for (size_t i = 0; i < kSecondaries; ++i) {
        secondaries.push_back(
            std::make_unique<Child>(peer_args(name, {"--wait", "ping", std::to_string(i), "5000"}), kApp));
    }
    lktest::ForkedChild flooder([&] { return flood_answer_sockets(kSecondaries); }, kAttacker);
    EXPECT_EQ(flooder.wait_for_line("flooding"), "flooding");
    for (auto& secondary : secondaries) ::kill(secondary->pid(), SIGSTOP);
    EXPECT_TRUE(lktest::eventually([] {
        const std::vector<std::string> names = lktest::answer_sockets();
        return std::all_of(names.begin(), names.end(), backlog_is_full);
    }));
    ::kill(primary->pid(), SIGCONT);
    for (auto& secondary : secondaries) ::kill(secondary->pid(), SIGCONT);

    size_t lost = 0;
    for (size_t i = 0; i < kSecondaries; ++i) {
        const std::string answer = secondaries[i]->wait_for_line("answer ");
        if (answer != "answer 1 ok " + std::to_string(i)) ++lost;
        EXPECT_EQ(secondaries[i]->wait_exit(), 0);
    }
    std::printf("answers lost under the flood: %zu of %zu\n", lost, kSecondaries);
    EXPECT_EQ(lost, 0u);

    flooder.close_stdin();
    EXPECT_EQ(flooder.wait_exit(), 0);
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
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
