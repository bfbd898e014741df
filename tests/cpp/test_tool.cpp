// The lonekeep command-line tool, run as a real process against real
// primaries (lk_peer) and against a lock and queue that the test holds itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LivenessMark.h"
#include "PlatformIPCWatcher.h"
#include "SharedKey.h"
#include "focus_support.h"
#include "posix_extras.h"
#include "tool_runs.h"
#include "utils.h"

namespace {

using namespace lktest;

// What a primary looks like from outside, made by the test itself: the
// name's lock held and, on demand, its private queue.
class FakePrimary {
public:
    explicit FakePrimary(const std::string& name) : name_(name) {
        lock_fd_ = ::open(lock_path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // As a primary locks: the mark that shows it lives, then the flock.
        EXPECT_TRUE(lk_lock::take_liveness_mark(lock_fd_));
        EXPECT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
    }
    ~FakePrimary() { ::close(lock_fd_); }

    void create_queue() {
        queue_id_ = ::msgget(UnixIPCWatcher::generate_ipc_key(name_.c_str()),
                             IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_NE(queue_id_, -1);
    }

    // The next record in the queue, decoded as the primary's receiver would;
    // {"", ""} when none is waiting.
    std::pair<std::string, std::string> take_request() {
        IPCQueueMessage record{};
        const ssize_t n = ::msgrcv(queue_id_, &record, kReceiveSize, kRequestType, IPC_NOWAIT);
        if (n < 4) return {};
        EXPECT_EQ(static_cast<size_t>(n), record.data_size + 4);
        IPCMsgData decoded = deserialize_from_ipc(record.data, record.data_size);
        std::pair<std::string, std::string> result{
            decoded.msg_handle ? decoded.msg_handle : "",
            public_platform_wchar_to_utf8_string(decoded.msg_data)};
        free_ipc_msg_data(decoded);
        return result;
    }

    // The next record as msgrcv hands it over, and its size; -1 when none.
    ssize_t take_raw(IPCQueueMessage& record) {
        return ::msgrcv(queue_id_, &record, kReceiveSize, kRequestType, IPC_NOWAIT);
    }

private:
    std::string name_;
    int lock_fd_ = -1;
    int queue_id_ = -1;
};

std::string key_text(const std::string& name) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x",
                  static_cast<unsigned>(UnixIPCWatcher::generate_ipc_key(name.c_str())));
    return text;
}

// Names with '/' or too long for a file name reach the same primary as the
// library's own launches; "--" lets DATA begin with '-'.
TEST(Tool, SendAndStatusTakeEveryNameTheLibraryTakes) {
    const auto base = unique_app_name("tool-mapped");
    for (const std::string& name : {"../" + base, base + std::string(300, 'n')}) {
        SCOPED_TRACE(name);
        AppCleanup cleanup(name);
        Child primary(peer_args(name, {"--listen", "open", "--hold"}));
        ASSERT_EQ(primary.wait_for_line("ready"), "ready");

        const ToolResult sent = run_tool({"send", name, "open", "--", "-n --flag"});
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_NE(primary.wait_for_line("got open"), "");
        EXPECT_EQ(primary.lines_starting_with("got "), std::vector<std::string>{"got open -n --flag"});
        const ToolResult status = run_tool({"status", "--", name});
        EXPECT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_NE(status.out.find("lock:    " + lock_path(name)), std::string::npos) << status.out;

        primary.close_stdin();
        EXPECT_EQ(primary.wait_exit(), 0);
    }
}

TEST(Tool, SendWithoutPrimaryFailsAndNeverTakesTheName) {
    struct Case {
        const char* what;
        bool stale_lock_file;  // left behind by a primary that crashed
    };
    for (const Case& c : {Case{"no lock file", false}, Case{"stale lock file", true}}) {
        SCOPED_TRACE(c.what);
        const auto name = unique_app_name("tool-none");
        AppCleanup cleanup(name);
        if (c.stale_lock_file) ::close(::open(lock_path(name).c_str(), O_RDWR | O_CREAT, 0600));

        const ToolResult result = run_tool({"send", name, "open", "x"});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(is_one_line(result.err)) << result.err;
        EXPECT_NE(result.err.find("no instance of " + name + " is running"), std::string::npos);
        EXPECT_EQ(file_exists(lock_path(name)), c.stale_lock_file);
        EXPECT_EQ(queue_id_for(name), -1);

        // The name is still free: the next launch becomes primary.
        Child next(peer_args(name));
        EXPECT_EQ(next.wait_for_line("role"), "role primary");
        EXPECT_EQ(next.wait_exit(), 0);
    }
}

TEST(Tool, SendWaitsForTheQueueOfAPrimaryThatIsStillStarting) {
    const auto name = unique_app_name("tool-starting");
    AppCleanup cleanup(name);
    FakePrimary primary(name);
    // The receiver creates its queue a moment after the lock is taken.
    std::thread receiver_starts([&] {
        std::this_thread::sleep_for(300ms);
        primary.create_queue();
    });
    const std::string largest_data(kMaxPayloadSize - 8 - 4, 'x');  // handle "open"
    const ToolResult result = run_tool({"send", name, "open", largest_data});
    receiver_starts.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(primary.take_request(), std::make_pair(std::string("open"), largest_data));
}

TEST(Tool, SendGivesUpWhenTheLockHolderHasNoQueue) {
    const auto name = unique_app_name("tool-noqueue");
    AppCleanup cleanup(name);
    FakePrimary primary(name);
    const ToolResult result = run_tool({"send", name, "open", "x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(is_one_line(result.err)) << result.err;
    EXPECT_NE(result.err.find("no request queue"), std::string::npos);
    EXPECT_EQ(queue_id_for(name), -1);
}

TEST(Tool, SendFailsWithStatusThreeWhenTheQueueStaysFull) {
    const auto name = unique_app_name("tool-full");
    AppCleanup cleanup(name);
    FakePrimary primary(name);
    primary.create_queue();
    const int queue = queue_id_for(name);
    msqid_ds ds = stat_queue(queue);
    ds.msg_qbytes = 64;
    ASSERT_EQ(::msgctl(queue, IPC_SET, &ds), 0);
    ASSERT_TRUE(send_raw(queue, 1, std::string(60, 'f')));

    const ToolResult result = run_tool({"send", name, "open", "does not fit"});
    EXPECT_EQ(result.status, 3);
    EXPECT_TRUE(is_one_line(result.err)) << result.err;
    EXPECT_NE(result.err.find("full"), std::string::npos) << result.err;
    EXPECT_EQ(stat_queue(queue).msg_qnum, 1u);
}

// A receiver built before answers existed checks data_size against 7168 and
// the record's size against data_size + 4; a waiting request fails both and
// is dropped whole, where its payload, read as a plain one, would run.
TEST(Tool, WaitingRequestIsMarkedSoThatOlderReceiversDropIt) {
    const auto name = unique_app_name("tool-marked");
    AppCleanup cleanup(name);
    FakePrimary primary(name);
    primary.create_queue();
    const ToolResult result = run_tool({"send", "--wait=0.2", name, "open", "x"});
    EXPECT_EQ(result.status, 1) << "nobody answers the fake primary";

    IPCQueueMessage record{};
    const ssize_t received = primary.take_raw(record);
    const std::string expected_payload = payload("open", "x");
    // The payload carries the name's mark after the data (8 bytes), then the reply token.
    const size_t marked_size = expected_payload.size() + 8;
    ASSERT_EQ(static_cast<size_t>(received), 4 + marked_size + 8) << "payload, name mark and reply token";
    EXPECT_GT(record.data_size, kMaxPayloadSize) << "what an older receiver drops";
    EXPECT_EQ(record.data_size, kAwaitsAnswerFlag | marked_size);
    EXPECT_EQ(std::string(record.data, expected_payload.size()), expected_payload);
    EXPECT_EQ(lk_record::name_mark(reinterpret_cast<const char*>(&record.data_size), static_cast<size_t>(received)),
              lk_shared_key::name_hash(name.c_str()));
}

TEST(Tool, StatusShowsLockHolderKeyAndWaitingRecords) {
    const auto name = unique_app_name("tool-status");
    AppCleanup cleanup(name);

    ToolResult result = run_tool({"status", name});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("lock:    " + lock_path(name) + ", missing"), std::string::npos);
    EXPECT_NE(result.out.find("primary: not running"), std::string::npos);
    EXPECT_NE(result.out.find("queue:   key " + key_text(name) + ", none"), std::string::npos);
    EXPECT_NE(result.out.find("leaves:  /tmp/<name>.lock, and the queue of a primary that was killed\n"),
              std::string::npos)
        << result.out;

    // Records wait because this fake primary does not receive them.
    FakePrimary primary(name);
    primary.create_queue();
    ASSERT_EQ(run_tool({"send", name, "open", "a"}).status, 0);
    ASSERT_EQ(run_tool({"send", name, "open", "b"}).status, 0);
    result = run_tool({"status", name});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("held by pid " + std::to_string(::getpid())), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("primary: running"), std::string::npos);
    EXPECT_NE(result.out.find("2 records waiting"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
}

TEST(Tool, FocusHandsTheTitleToTheDesktopAndReportsTheOutcome) {
    // No display named: wmctrl is the only way the library tries.
    ScopedEnv env;
    env.unset("WAYLAND_DISPLAY");
    env.unset("DISPLAY");
    StandInTools tools;
    const std::string title = "Notes – it's \"$HOME\" [1]";
    for (const int wmctrl_status : {0, 1}) {
        SCOPED_TRACE(wmctrl_status);
        tools.clear_calls();
        tools.set_exit_status("wmctrl", wmctrl_status);
        const ToolResult result = run_tool({"focus", title});
        if (wmctrl_status == 0) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out + result.err, "");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "lonekeep: no way of raising the window titled '" + title +
                                      "' succeeded\n");
        }
        EXPECT_EQ(tools.calls("wmctrl"),
                  (std::vector<std::vector<std::string>>{{"-F", "-a", title}}));
        EXPECT_EQ(tools.call_order(), std::vector<std::string>{"wmctrl"});
    }
}

}  // namespace
