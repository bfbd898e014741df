// How a primary's life ends, with real processes: a forked child that exits,
// exit() and exceptions inside callbacks, a return from main without
// LK_release, LK_release while a callback runs, and a release that races a
// process which opened the lock file just before. Run over every transport
// of every platform; forks and the lock file's race are POSIX's alone.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix_extras.h"
#endif

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Lonekeep.h"
#include "test_helpers.h"

#ifndef _WIN32
namespace {

// A forked copy of this test process has none of the threads whose stacks
// hold the only pointers to some of the library's buffers; a leak check at
// its exit would count those as leaked.
bool g_in_forked_child = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return g_in_forked_child ? 1 : 0;
}
#endif

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

class LifecycleTest : public lktest::TransportAppTest {
protected:
    ~LifecycleTest() override { LK_release(); }

    // Runs an lk_peer with stderr joined to stdout, so its lines show both.
    std::unique_ptr<Child> start_primary_with_stderr(const std::vector<std::string>& options) {
        lktest::Spawn joined;
        joined.stderr_to = lktest::Spawn::Stderr::join;
        auto child = std::make_unique<Child>(peer_args(name, options), joined);
        lktest::expect_ready_primary(*child);
        return child;
    }

    // A secondary that sends (handle, data) pairs and exits.
    void send(const std::vector<std::pair<std::string, std::string>>& requests) {
        std::vector<std::string> options;
        for (const auto& [handle, data] : requests) options.insert(options.end(), {"--send", handle, data});
        Child secondary(peer_args(name, options));
        EXPECT_EQ(secondary.wait_for_line("role"), "role secondary");
        EXPECT_EQ(secondary.wait_exit(), 0);
    }

    std::string role_of_a_new_start() {
        Child probe(peer_args(name));
        const std::string role = probe.wait_for_line("role");
        probe.wait_exit();
        return role;
    }
};

#ifndef _WIN32
// POSIX only: Windows has no fork.
TEST_P(LifecycleTest, ForkedChildThatExitsLeavesItsParentsInstanceAlone) {
    LK_init(name.c_str(), nullptr, false);
    ASSERT_TRUE(LK_is_primary_instance());
    IPCMsg open_msg{0, nullptr, nullptr};
    LK_create_IPCMsg(&open_msg, "open", lktest::log_request);
    LK_register_msg(&open_msg);
    ASSERT_TRUE(channel_exists());

    struct Case {
        const char* what;
        bool release_first;
    };
    for (const Case& c : {Case{"exit() alone", false}, Case{"LK_release, then exit()", true}}) {
        SCOPED_TRACE(c.what);
        lktest::request_log().clear();
        lktest::ForkedChild child([&] {
            g_in_forked_child = true;
            const int status = LK_is_primary_instance() ? 3 : 0;
            if (c.release_first) LK_release();
            std::exit(status);  // the library's exit handler and destructors run
            return status;
        });
        EXPECT_EQ(child.wait_exit(30s), 0) << "the child hung, or believed it was primary";

        EXPECT_TRUE(lock_exists());
        EXPECT_TRUE(channel_exists());
        EXPECT_EQ(role_of_a_new_start(), "role secondary");
        send({{"open", "after the child"}});
        ASSERT_TRUE(lktest::request_log().wait_for_count(1));
        EXPECT_EQ(lktest::request_log().snapshot()[0], "open after the child");
    }
}
#endif

TEST_P(LifecycleTest, ExitInACallbackEndsTheProcessAndRemovesLockFileAndQueue) {
    auto primary = start_primary({"--exit-on", "quit", "--hold"});
    send({{"quit", "now"}});
    EXPECT_NE(primary->wait_for_line("exiting"), "");
    EXPECT_EQ(primary->wait_exit(30s), 0) << "exit() inside a callback must end the process";
    EXPECT_FALSE(lock_exists());
    EXPECT_FALSE(channel_exists());
}

TEST_P(LifecycleTest, ExceptionFromACallbackIsReportedAndTheNextRequestDispatched) {
    auto primary = start_primary_with_stderr({"--throw-on", "boom", "--listen", "open", "--hold"});
    send({{"boom", "disk full"}, {"boom", "int"}, {"open", "after"}});
    ASSERT_NE(primary->wait_for_line("got open after"), "") << "the primary did not go on";
    EXPECT_EQ(primary->lines_starting_with("Lonekeep:"),
              (std::vector<std::string>{
                  "Lonekeep: the callback for request 'boom' threw: disk full",
                  "Lonekeep: the callback for request 'boom' threw: an exception that is not a "
                  "std::exception"}));
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
    EXPECT_FALSE(lock_exists());
}

TEST_P(LifecycleTest, ReturnFromMainWithoutReleaseRunsNoCallbackOnDestroyedGlobals) {
    // Each callback takes 100 ms: when main returns, five requests still wait.
    auto primary = start_primary({"--listen", "open", "--slow-ms", "100", "--hold", "--no-release"});
    send({{"open", "0"}, {"open", "1"}, {"open", "2"}, {"open", "3"}, {"open", "4"}, {"open", "5"}});
    ASSERT_NE(primary->wait_for_line("got open 0"), "");
    primary->close_stdin();
    // Status 7: a callback ran after the program's globals were destroyed.
    EXPECT_EQ(primary->wait_exit(30s), 0);
    EXPECT_FALSE(channel_exists());
}

// main returns while a callback waits for the main thread: the exit handler
// must not wait for that callback, or the process never ends.
TEST_P(LifecycleTest, ExitWhileACallbackWaitsForTheMainThreadEnds) {
    auto primary = start_primary({"--wait-for-main-on", "open", "--hold", "--no-release"});
    send({{"open", "x"}});
    ASSERT_NE(primary->wait_for_line("waiting for main"), "");
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(30s), 0) << "the exit handler waited for the callback";
    EXPECT_FALSE(lock_exists());
    EXPECT_FALSE(channel_exists());
}

// However the primary ends, killed or released, the next launch is the
// primary and is served.
TEST_P(LifecycleTest, NextLaunchAfterThePrimaryEndsIsPrimaryAndServed) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "released");
        name = lktest::unique_app_name("next-launch");
        lktest::AppCleanup case_cleanup(name);
        auto first = start_primary({"--hold"});
        EXPECT_EQ(role_of_a_new_start(), "role secondary");
        if (killed) {
            first->kill_now();
        } else {
            first->close_stdin();
            EXPECT_EQ(first->wait_exit(), 0);
        }
        auto next = start_primary({"--listen", "open", "--hold"});
        send({{"open", "after"}});
        EXPECT_NE(next->wait_for_line("got open after"), "");
        next->close_stdin();
        EXPECT_EQ(next->wait_exit(), 0);
    }
}

TEST_P(LifecycleTest, ReleaseDuringACallbackLosesNoRequestOfTheNextPrimary) {
    auto old_primary = start_primary({"--listen", "hello", "--slow-ms", "3000", "--hold"});
    send({{"hello", "first"}});
    ASSERT_NE(old_primary->wait_for_line("busy hello first"), "");
    old_primary->close_stdin();  // LK_release while the callback runs

    // The next launch becomes primary once the old one gave up the lock.
    std::unique_ptr<Child> new_primary;
    ASSERT_TRUE(lktest::eventually(
        [&] {
            auto candidate = std::make_unique<Child>(peer_args(name, {"--listen", "hello", "--hold"}));
            if (candidate->wait_for_line("role") != "role primary") return false;
            new_primary = std::move(candidate);
            return true;
        },
        20s));
    ASSERT_NE(new_primary->wait_for_line("ready"), "");
    send({{"hello", "second"}});
    EXPECT_NE(new_primary->wait_for_line("got hello second", 20s), "") << "the request was lost";

    EXPECT_NE(old_primary->wait_for_line("got hello first"), "");
    EXPECT_EQ(old_primary->wait_exit(), 0);
    new_primary->close_stdin();
    EXPECT_EQ(new_primary->wait_exit(), 0);
}

#ifndef _WIN32
// POSIX only: a lock file that a start opened before the primary removed it.
// lk_peer with a flock() that, the first time, announces itself in
// GATE.waiting and then waits for GATE to exist.
std::unique_ptr<Child> start_with_held_back_flock(const std::string& name, const std::string& gate) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> argv{"/usr/bin/env", std::string("LD_PRELOAD=") + LK_SLOW_FLOCK_PATH,
                                  "LK_FLOCK_GATE=" + gate,
                                  // The preloaded library comes before the sanitizer runtime.
                                  std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                      ":verify_asan_link_order=0"};
    for (const auto& arg : peer_args(name)) argv.push_back(arg);
    return std::make_unique<Child>(argv);
}

TEST_P(LifecycleTest, ProcessThatOpenedTheLockFileBeforeItsReleaseDoesNotBecomeASecondPrimary) {
    const std::string gate = "/tmp/" + name + ".gate";
    const std::string waiting = gate + ".waiting";
    struct GateCleanup {
        std::string gate, waiting;
        ~GateCleanup() {
            ::unlink(gate.c_str());
            ::unlink(waiting.c_str());
        }
    } gate_cleanup{gate, waiting};

    auto first = start_primary({"--hold"});
    // This start opens the first primary's lock file, then stops before flock.
    auto late = start_with_held_back_flock(name, gate);
    ASSERT_TRUE(lktest::eventually([&] { return lktest::file_exists(waiting); }, 20s));

    first->close_stdin();
    ASSERT_EQ(first->wait_exit(), 0);
    auto second = start_primary({"--hold"});

    // The late start now locks the file it opened, which is no longer there.
    const int fd = ::open(gate.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_NE(fd, -1);
    ::close(fd);
    EXPECT_EQ(late->wait_for_line("role"), "role secondary");
    EXPECT_EQ(late->wait_exit(), 0);

    EXPECT_TRUE(lock_exists()) << "the second primary's file is gone";
    EXPECT_EQ(role_of_a_new_start(), "role secondary");
    second->close_stdin();
    EXPECT_EQ(second->wait_exit(), 0);
}
#endif

LK_TESTS_OVER_TRANSPORTS(LifecycleTest);

}  // namespace
