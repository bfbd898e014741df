// The instance lock and the C entry points, with real primary and secondary
// processes (lk_peer) where the behaviour spans processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Lonekeep.h"
#include "PlatformIPCWatcher.h"
#include "posix_extras.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

constexpr uid_t kAppUser = 65534;
using lktest::kSameUser;
constexpr uid_t kOtherUser = 65533;

class InstanceTest : public lktest::AppTest {
protected:
    // A primary that listens for "open", holds until its stdin closes, and
    // has its queue.
    std::unique_ptr<Child> start_primary(uid_t as = kSameUser) {
        auto child = AppTest::start_primary({"--listen", "open", "--hold"}, as);
        EXPECT_TRUE(lktest::eventually([&] { return lktest::queue_id_for(name) != -1; }));
        return child;
    }

    int run_secondary(const std::vector<std::string>& options, std::string* role = nullptr) {
        Child child(peer_args(name, options));
        if (role) *role = child.wait_for_line("role");
        return child.wait_exit();
    }
};

TEST_F(InstanceTest, SecondaryRequestsReachThePrimaryInOrder) {
    auto primary = start_primary();
    std::string role;
    EXPECT_EQ(run_secondary({"--send", "open", "a.txt", "--send", "open", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                             "--send", "other", "unregistered", "--send", "open", "last"},
                            &role),
              0);
    EXPECT_EQ(role, "role secondary");
    ASSERT_NE(primary->wait_for_line("got open last"), "");
    EXPECT_EQ(primary->lines_starting_with("got"),
              (std::vector<std::string>{"got open a.txt", "got open caf\xC3\xA9 \xF0\x9F\x98\x80",
                                        "got open last"}));
}

// The exported helper writes an astral character as a UTF-16 pair; the
// request carries it as the one character it is.
TEST_F(InstanceTest, TextFromTheUtf16HelperArrivesWhole) {
    auto primary = start_primary();
    LK_init(name.c_str(), nullptr, false);
    ASSERT_FALSE(LK_is_primary_instance());
    const std::wstring text = string_to_wstring("\xF0\x9F\x98\x80 x");
    IPCMsgData request{"open", text.c_str()};
    LK_send_msg_request(&request);
    LK_release();
    EXPECT_NE(primary->wait_for_line("got open \xF0\x9F\x98\x80 x"), "");
}

TEST_F(InstanceTest, ReleaseOfThePrimaryRemovesLockFileAndQueue) {
    auto primary = start_primary();
    EXPECT_TRUE(lktest::file_exists(lktest::lock_path(name)));
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
    EXPECT_FALSE(lktest::file_exists(lktest::lock_path(name)));
    EXPECT_EQ(lktest::queue_id_for(name), -1);
}

TEST_F(InstanceTest, SecondaryNeitherOwnsNorRemovesAnything) {
    auto primary = start_primary();
    const int queue = lktest::queue_id_for(name);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run_secondary({}), 0);
    EXPECT_EQ(lktest::queue_id_for(name), queue);
    EXPECT_TRUE(lktest::file_exists(lktest::lock_path(name)));
    EXPECT_EQ(run_secondary({"--send", "open", "still heard"}), 0);
    EXPECT_NE(primary->wait_for_line("got open still heard"), "");
}

TEST_F(InstanceTest, QuitImmediatelyRunsOnQuitAndExitsWithZero) {
    auto primary = start_primary();
    Child secondary(peer_args(name, {"--quit-immediate"}));
    EXPECT_EQ(secondary.wait_exit(), 0);
    EXPECT_EQ(secondary.lines(), std::vector<std::string>{"on-quit"}) << "LK_init must not return";
    EXPECT_TRUE(lktest::file_exists(lktest::lock_path(name)));
}

TEST_F(InstanceTest, StaleLockFileDoesNotBlockTheNextStart) {
    const int fd = ::open(lktest::lock_path(name).c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_NE(fd, -1);
    ::close(fd);
    auto primary = start_primary();
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
    EXPECT_FALSE(lktest::file_exists(lktest::lock_path(name)));
}

TEST_F(InstanceTest, KilledPrimaryIsReplacedAndItsQueueTakenOver) {
    auto first = start_primary();
    first->kill_now();
    ASSERT_NE(lktest::queue_id_for(name), -1) << "a killed primary leaves its queue";
    // A secondary that looked before the crash still sends into that queue.
    UnixIPCWatcher late_sender(name.c_str());
    IPCMsgData request{"open", L"sent while nobody listened"};
    late_sender.SendMsg(request);

    // The lock went with the killed process: the next start is primary, and
    // it takes the abandoned queue over with what waits in it.
    auto second = start_primary();
    EXPECT_NE(second->wait_for_line("got open sent while nobody listened"), "");
    EXPECT_EQ(run_secondary({"--send", "open", "after the crash"}), 0);
    EXPECT_NE(second->wait_for_line("got open after the crash"), "");
}

TEST_F(InstanceTest, AnotherUsersLockFileDoesNotStopTheApplication) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    // The other user creates the lock file and keeps it locked.
    const std::string path = lktest::lock_path(name);
    Child holder({"/usr/bin/flock", "-x", path, "-c", "echo locked; exec cat"}, kOtherUser);
    ASSERT_EQ(holder.wait_for_line("locked"), "locked");
    ::chmod(path.c_str(), 0666);

    // The app's launches meet in a folder of the app user's own instead.
    char runtime[] = "/tmp/lk-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    ASSERT_EQ(::chown(runtime, kAppUser, kAppUser), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    auto primary = AppTest::start_primary({"--listen", "open", "--hold"}, kAppUser);
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
    EXPECT_TRUE(lktest::file_exists(path)) << "not this user's file to remove";
    holder.close_stdin();
    ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
}

TEST_F(InstanceTest, ProcessesUnderOtherNamesAreIndependent) {
    auto primary = start_primary();
    const std::string other = lktest::unique_app_name("other");
    lktest::AppCleanup other_cleanup(other);
    Child second(peer_args(other));
    EXPECT_EQ(second.wait_for_line("role"), "role primary");
    EXPECT_EQ(second.wait_exit(), 0);
}

TEST_F(InstanceTest, SecondaryReportsItsOwnProcessId) {
    auto primary = start_primary();
    Child secondary(peer_args(name));
    const std::string pid_line = secondary.wait_for_line("pid");
    EXPECT_EQ(pid_line, "pid " + std::to_string(secondary.pid()));
    EXPECT_EQ(secondary.wait_exit(), 0);
}

// In-process: what the front leaves in the System V transport's place (the
// rest of its state machine: test_front.cpp).
class FrontTest : public InstanceTest {
protected:
    ~FrontTest() override { LK_release(); }
};

TEST_F(FrontTest, LockFileCanBeOpenedByItsOwnerOnly) {
    // Anyone who can open the file can hold its lock and make every launch
    // of its owner secondary.
    const mode_t old_umask = ::umask(0);
    LK_init(name.c_str(), nullptr, false);
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(lktest::lock_path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Names that are no plain file name: each gets a lock file of its own in
// /tmp, and simultaneous starts under it still elect exactly one primary.
TEST(InstanceNames, NamesThatAreNoFileNamesElectOnePrimaryEach) {
    const std::string base = lktest::unique_app_name("names");
    const struct Case {
        const char* what;
        std::string name;
    } cases[] = {
        {"slash", base + "/b"},
        {"parent folder", "../" + base},
        {"300 bytes", base + std::string(300 - base.size(), 'n')},
        {"255 bytes, mostly %", base + std::string(255 - base.size(), '%')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lktest::AppCleanup cleanup(c.name);
        const std::string path = lktest::lock_path(c.name);
        EXPECT_EQ(path.rfind("/tmp/", 0), 0u) << path;
        EXPECT_EQ(path.find('/', 5), std::string::npos) << path;
        EXPECT_LE(path.size() - 5, 255u) << path;

        lktest::StartGate gate;
        std::vector<std::unique_ptr<Child>> peers;
        for (int k = 0; k < 8; ++k) {
            peers.push_back(std::make_unique<Child>(peer_args(c.name, {"--hold"}), kSameUser, &gate));
        }
        gate.open();
        int primaries = 0;
        for (auto& peer : peers) {
            const std::string role = peer->wait_for_line("role ", 30s);
            ASSERT_FALSE(role.empty());
            primaries += role == "role primary";
        }
        EXPECT_EQ(primaries, 1);
        EXPECT_TRUE(lktest::file_exists(path));
        EXPECT_FALSE(lktest::file_exists("/" + base + ".lock")) << "a name is never a path";
        for (auto& peer : peers) peer->close_stdin();
        for (auto& peer : peers) EXPECT_EQ(peer->wait_exit(30s), 0);
        EXPECT_FALSE(lktest::file_exists(path));
    }
}

// A mapped name never lands on the lock file of the plain name it is
// written as: both run a primary of their own.
TEST(InstanceNames, MappedNameAndItsEscapedSpellingAreTwoInstances) {
    const std::string base = lktest::unique_app_name("spelling");
    const std::string mapped = base + "/b", plain = base + "%2Fb";
    lktest::AppCleanup cleanup_mapped(mapped), cleanup_plain(plain);
    EXPECT_EQ(lktest::lock_path(plain), "/tmp/" + plain + ".lock");
    Child first(peer_args(mapped, {"--hold"}));
    Child second(peer_args(plain, {"--hold"}));
    EXPECT_EQ(first.wait_for_line("role "), "role primary");
    EXPECT_EQ(second.wait_for_line("role "), "role primary");
    first.close_stdin();
    second.close_stdin();
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(second.wait_exit(), 0);
}

TEST_F(FrontTest, PrimaryNeverSendsToItself) {
    LK_init(name.c_str(), nullptr, false);
    ASSERT_TRUE(LK_is_primary_instance());
    ASSERT_TRUE(lktest::eventually([&] { return lktest::queue_id_for(name) != -1; }));
    // The receiver signed its queue with a send of its own at LK_init; a send
    // from now on would move the last send's time on by a second at least.
    msqid_ds before{};
    ASSERT_EQ(::msgctl(lktest::queue_id_for(name), IPC_STAT, &before), 0);
    ASSERT_TRUE(lktest::eventually([&] { return std::time(nullptr) > before.msg_stime; }));
    IPCMsgData request{"open", L"loop"};
    LK_send_msg_request(&request);
    msqid_ds after{};
    ::msgctl(lktest::queue_id_for(name), IPC_STAT, &after);
    EXPECT_EQ(after.msg_stime, before.msg_stime) << "nothing was sent since";
}

}  // namespace
