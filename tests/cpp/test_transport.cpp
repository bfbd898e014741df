// The System V transport with real queues: key, send, receive, drop rules,
// how the receiver treats queues it did not create, and how stop() ends a
// receiver that waits for records.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "PlatformIPCWatcher.h"
#include "QueueLiveness.h"
#include "Record.h"
#include "SharedKey.h"
#include "posix_extras.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;
using lktest::request_log;
using lktest::send_text;
using lktest::threads_of_this_process;
using lktest::voluntary_switches;

// Runs UnixIPCWatcher receivers inside the test process and checks them from two sides: the
// request log that their handler fills, and the state of the kernel's queue under the name's key.
// Records come from send_text, the normal sender, or from send_raw, which can write malformed
// ones. Delivery happens on other threads, so tests wait for a count or for owns_queue before they
// look. Tests about queues made by someone else create the queue first and start the receiver
// without waiting for ownership. Those that act as kOtherUser need root. The last tests check
// record marks and keys without a queue.
constexpr uid_t kOtherUser = 65533;

using lktest::payload;
using lktest::record_body;
using lktest::send_raw;
using lktest::stat_queue;
using lktest::u32;

key_t key_of(const std::string& name) { return UnixIPCWatcher::generate_ipc_key(name.c_str()); }

// Timings are reported, never held to a tight bound: a slow machine must not
// fail the suite. The bound only catches a receiver that never wakes.
void expect_prompt_stop(IPCWatcher& watcher, const char* state) {
    const auto started = std::chrono::steady_clock::now();
    watcher.stop();
    const auto took = std::chrono::steady_clock::now() - started;
    std::cout << "[ measure  ] stop with the receiver " << state << ": "
              << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
    EXPECT_LT(took, 2s) << state;
}

class TransportTest : public lktest::AppTest {
protected:
    // The log is shared by the whole process, while the fixture is built anew for each test.
    // Clearing it here lets wait_for_count start from zero.
    TransportTest() { request_log().clear(); }

    // A started receiver that has created (or taken over) the queue, with
    // "open" registered.
    std::unique_ptr<UnixIPCWatcher> start_receiver(bool wait_for_ownership = true) {
        auto watcher = std::make_unique<UnixIPCWatcher>(name.c_str());
        // Registered before start(): the receiver may find records already waiting, and a request
        // whose handle has no listener is dropped.
        IPCMsg msg{1001, "open", lktest::log_request};
        watcher->RegisterIPCMsg(msg);
        watcher->start();
        // The queue is created on the receiver's thread. A test that sent before that would find
        // no queue and its request would be lost. Pass false when another queue holds the key, as
        // ownership may then come late or not at all.
        if (wait_for_ownership) {
            EXPECT_TRUE(lktest::eventually([&] { return watcher->owns_queue.load(); }));
        }
        return watcher;
    }
};

struct KeyCase {
    const char* name;
    key_t key;
};

TEST(IpcKey, HashesTheNameBytesAsSignedChars) {
    // The key is 0x1234 followed by the low 16 bits of h * 31 + c. "abc" gives 97 * 961 + 98 * 31
    // + 99 = 96354 = 0x17862, so 0x7862 remains. As signed chars C3 A9 are -61 and -87, which
    // gives -1978, or 0xF846 in 16 bits.
    const KeyCase cases[] = {
        {"abc", 0x12347862},
        {"", 0x12340000},
        {"\xC3\xA9", 0x1234F846},  // unsigned bytes would give 0x12341846
    };
    for (const auto& c : cases) EXPECT_EQ(UnixIPCWatcher::generate_ipc_key(c.name), c.key) << c.name;
    EXPECT_THROW(UnixIPCWatcher::generate_ipc_key(nullptr), std::invalid_argument);
}

TEST(IpcKey, NullNameDisablesSendingAndReceiving) {
    UnixIPCWatcher watcher(nullptr);
    // The constructor does not pass on the exception that generate_ipc_key throws for null; it
    // keeps -1 as the key. start, SendMsg and stop must then all return without touching a queue.
    EXPECT_EQ(watcher.ipc_key, -1);
    watcher.start();
    IPCMsgData msg{"open", L"x"};
    watcher.SendMsg(msg);
    watcher.stop();
    EXPECT_EQ(watcher.msg_queue_id, -1);
}

TEST_F(TransportTest, DeliversRequestsInOrderWithTextUnchanged) {
    auto receiver = start_receiver();
    send_text(name, "open", L"first");
    send_text(name, "open", L"caf\u00e9 \U0001F600");
    // Null data is logged like empty text, so the last entry ends right after the space.
    send_text(name, "open", nullptr);
    ASSERT_TRUE(request_log().wait_for_count(3));
    EXPECT_EQ(request_log().snapshot(),
              (std::vector<std::string>{"open first", "open caf\xC3\xA9 \xF0\x9F\x98\x80", "open "}));
}

TEST_F(TransportTest, StopRemovesTheQueueItCreated) {
    auto receiver = start_receiver();
    // Shows that there was a queue, without which the -1 after stop() would prove nothing.
    ASSERT_NE(lktest::queue_id_for(name), -1);
    receiver->stop();
    EXPECT_EQ(lktest::queue_id_for(name), -1);
    send_text(name, "open", L"nobody listens");  // returns at once, creates nothing
    EXPECT_EQ(lktest::queue_id_for(name), -1);
}

TEST_F(TransportTest, PayloadLimitIs7168Bytes) {
    auto receiver = start_receiver();
    // 7156 characters, each one byte in UTF-8, so the length of the wide string is also the number
    // of data bytes.
    const std::wstring fits(7168 - 8 - 4, L'x');  // handle "open": N = 8 + 4 + D
    const std::wstring too_long(7169 - 8 - 4, L'y');
    send_text(name, "open", fits.c_str());
    send_text(name, "open", too_long.c_str());
    send_text(name, "open", L"end");
    ASSERT_TRUE(request_log().wait_for_count(2));
    // If the oversized request got through, the count of 2 would be reached before "end" arrives.
    // The pause lets a third entry show up.
    std::this_thread::sleep_for(200ms);
    const auto seen = request_log().snapshot();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "open " + std::string(fits.size(), 'x'));
    EXPECT_EQ(seen[1], "open end");
}

TEST_F(TransportTest, ReceiverDropsMalformedRecordsAndKeepsGoing) {
    auto receiver = start_receiver();
    const int queue = receiver->msg_queue_id;
    // Each row breaks one rule and leaves the earlier ones intact. In the fourth, data_size 10
    // calls for a record of 14 bytes, but 4 + 9 = 13 are sent.
    const std::string bad_bodies[] = {
        "ab",                                             // shorter than data_size
        u32(0),                                           // data_size 0
        u32(7169) + "x",                                  // data_size above the limit
        u32(10) + std::string(9, 'z'),                    // size is not data_size + 4
        record_body(u32(99) + "open" + u32(0)),           // handle length beyond the payload
        record_body(payload("open", "\xFF\xFE")),         // data is not UTF-8
        record_body(payload("unregistered", "ignored")),  // valid, but nobody listens
    };
    for (const auto& body : bad_bodies) ASSERT_TRUE(send_raw(queue, 1, body));
    // Well formed and for a registered handle, so it would be logged if the receiver took type 2
    // as well as type 1.
    ASSERT_TRUE(send_raw(queue, 2, record_body(payload("open", "other type"))));
    send_text(name, "open", L"valid");

    ASSERT_TRUE(request_log().wait_for_count(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(request_log().snapshot(), std::vector<std::string>{"open valid"});
    // The single record left is the one of type 2. The bad ones were taken out of the queue, not
    // just skipped.
    EXPECT_EQ(stat_queue(queue).msg_qnum, 1u) << "records of other types stay untouched";
}

TEST_F(TransportTest, OversizedRecordDoesNotBlockLaterRequests) {
    auto receiver = start_receiver();
    // msgrcv without MSG_NOERROR fails with E2BIG on a record longer than its buffer and leaves it
    // in the queue. A receiver that only tried again would meet the same record forever; the empty
    // queue at the end shows that this one was removed.
    ASSERT_TRUE(send_raw(receiver->msg_queue_id, 1, std::string(8000, 'o')));
    send_text(name, "open", L"one");
    send_text(name, "open", L"two");
    ASSERT_TRUE(request_log().wait_for_count(2));
    EXPECT_EQ(request_log().snapshot(), (std::vector<std::string>{"open one", "open two"}));
    EXPECT_EQ(stat_queue(receiver->msg_queue_id).msg_qnum, 0u);
}

TEST_F(TransportTest, FullQueueGivesUpAfterThreeAttempts) {
    const int queue = ::msgget(key_of(name), IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(queue, -1);
    // IPC_SET writes owner, group and mode along with msg_qbytes, so the present values are read
    // first and only the limit is changed.
    msqid_ds ds = stat_queue(queue);
    ds.msg_qbytes = 64;
    ASSERT_EQ(::msgctl(queue, IPC_SET, &ds), 0);
    // 60 of the 64 bytes are taken. The 4 left would hold no more than a record's data_size, so no
    // request fits, and no receiver runs that could make room.
    ASSERT_TRUE(send_raw(queue, 1, std::string(60, 'f')));

    const auto started = std::chrono::steady_clock::now();
    send_text(name, "open", L"does not fit");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Three pauses make 150 ms; the bound leaves 10 ms for timer rounding.
    EXPECT_GE(elapsed, 140ms) << "three 50 ms pauses before giving up";
    EXPECT_EQ(stat_queue(queue).msg_qnum, 1u);
}

TEST_F(TransportTest, ReceiverRecreatesAQueueRemovedFromOutside) {
    auto receiver = start_receiver();
    const int old_queue = receiver->msg_queue_id;
    ASSERT_EQ(::msgctl(old_queue, IPC_RMID, nullptr), 0);
    // Both conditions count: owns_queue could still be set from the removed queue, and a new id
    // could be visible before the flag is set for it.
    ASSERT_TRUE(lktest::eventually([&] {
        const int now = lktest::queue_id_for(name);
        return now != -1 && now != old_queue && receiver->owns_queue;
    }));
    send_text(name, "open", L"after removal");
    ASSERT_TRUE(request_log().wait_for_count(1));
    EXPECT_EQ(request_log().snapshot()[0], "open after removal");
}

// What a primary killed before it could clean up leaves behind: its queue,
// whose last receiver has ended.
int queue_of_an_ended_receiver(key_t key) {
    const int queue = ::msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    if (queue == -1) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        // Signed in the child because the test process lives on: with its signature the queue
        // would not look abandoned. _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        lk_queue::sign_queue(queue);
        ::_exit(0);
    }
    // Waiting reaps the child, so its process is really gone before a receiver examines the queue.
    int status = 0;
    ::waitpid(child, &status, 0);
    return queue;
}

TEST_F(TransportTest, AbandonedQueueIsTakenOverWithItsRecords) {
    const int stale = queue_of_an_ended_receiver(key_of(name));
    ASSERT_NE(stale, -1);
    // Queued before any receiver starts, so its delivery shows that a takeover keeps the waiting
    // records and does not start with a fresh queue.
    ASSERT_TRUE(send_raw(stale, 1, record_body(payload("open", "waiting"))));

    auto receiver = start_receiver(false);
    ASSERT_TRUE(request_log().wait_for_count(1));
    EXPECT_EQ(request_log().snapshot()[0], "open waiting");
    EXPECT_TRUE(receiver->owns_queue);
    send_text(name, "open", L"later");
    ASSERT_TRUE(request_log().wait_for_count(2));

    receiver->stop();
    EXPECT_EQ(lktest::queue_id_for(name), -1) << "a taken-over queue is removed like an own one";
}

// Another name with the same queue key: h * 31 + c over the bytes, so one
// more in the last but one byte and 31 less in the last add the same.
std::string name_sharing_the_key(const std::string& name) {
    // Needs a name of at least two bytes. "Aa" becomes "BB": 65 * 31 + 97 and 66 * 31 + 66 are
    // both 2112.
    std::string other = name;
    char& before_last = other[other.size() - 2];
    char& last = other[other.size() - 1];
    // The direction keeps the last byte printable: '7' (55) less 31 would be a control character,
    // so it goes up to 'V' (86) and the byte before it goes down by one.
    if (last >= 'A') {
        ++before_last;
        last = static_cast<char>(last - 31);
    } else {
        --before_last;
        last = static_cast<char>(last + 31);
    }
    return other;
}

TEST_F(TransportTest, LiveReceiversQueueIsNeverTakenOver) {
    auto owner = start_receiver();
    const int queue = owner->msg_queue_id;
    const std::string other = name_sharing_the_key(name);
    ASSERT_EQ(key_of(other), key_of(name));
    UnixIPCWatcher second(other.c_str());  // registers nothing: what it took would be lost
    second.start();
    // Eight sends 300 ms apart keep both watchers running for 2.4 s, with the queue empty between
    // sends. A second watcher that took even one record would leave the owner's log short of 8.
    for (int i = 0; i < 8; ++i) {
        send_text(name, "open", std::to_wstring(i).c_str());
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(request_log().wait_for_count(8));
    EXPECT_FALSE(second.owns_queue);
    second.stop();
    EXPECT_EQ(lktest::queue_id_for(name), queue) << "only the owner removes the queue";
}

TEST_F(TransportTest, StopEndsAReceiverWaitingOnAnEmptyQueue) {
    auto receiver = start_receiver();
    send_text(name, "open", L"one");
    ASSERT_TRUE(request_log().wait_for_count(1));
    std::this_thread::sleep_for(50ms);  // back in its receive
    expect_prompt_stop(*receiver, "blocked on an empty queue");
    EXPECT_EQ(lktest::queue_id_for(name), -1);
}

TEST_F(TransportTest, StopEndsAReceiverWaitingOnAFullQueue) {
    auto receiver = start_receiver();
    const int queue = receiver->msg_queue_id;
    // Records of a type the receiver never takes: it stays blocked, and no
    // wake-up record would fit in the queue any more.
    while (send_raw(queue, 2, record_body(payload("open", "filler")))) {
    }
    // EAGAIN tells that the loop ended because the queue was full. Any other error, such as a
    // queue that is gone, would leave the wrong state for this test.
    ASSERT_EQ(errno, EAGAIN);
    expect_prompt_stop(*receiver, "blocked on a full queue");
    EXPECT_EQ(lktest::queue_id_for(name), -1);
}

TEST_F(TransportTest, StopEndsAReceiverWatchingAnotherQueue) {
    // An empty queue of the same user: a live owner's, never taken over.
    const int other = ::msgget(key_of(name), IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(other, -1);
    auto receiver = start_receiver(false);
    // Time for the receiver to find the key in use and settle into watching, so that stop() meets
    // it in that state.
    std::this_thread::sleep_for(300ms);
    expect_prompt_stop(*receiver, "watching another queue");
    EXPECT_EQ(lktest::queue_id_for(name), other) << "not ours to remove";
}

// stop() racing a receiver that is creating its queue, or re-creating it
// after a removal from outside, must neither hang nor leave a queue behind.
TEST_F(TransportTest, StopRacingQueueCreationLeavesNoQueue) {
    for (int round = 0; round < 40; ++round) {
        UnixIPCWatcher watcher(name.c_str());
        watcher.start();
        // Even rounds stop right after start(), while the queue may be half made. Odd rounds wait
        // for the queue and remove it, so stop() meets the re-creation. The name stays the same,
        // so a queue left by one round would disturb the next.
        if (round % 2 == 1) {
            ASSERT_TRUE(lktest::eventually([&] { return watcher.owns_queue.load(); }));
            ::msgctl(watcher.msg_queue_id, IPC_RMID, nullptr);
        }
        watcher.stop();
        ASSERT_EQ(lktest::queue_id_for(name), -1) << "round " << round;
    }
}

void ignore_signal(int) {}

TEST_F(TransportTest, SignalToTheWaitingReceiverIsHarmless) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the receive fails with EINTR
    // Signal handling belongs to the whole process, and SIGUSR1 without a handler would end it.
    // The old action is kept so that it can be put back after the receiver has stopped.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    auto receiver = start_receiver();
    const int queue = receiver->msg_queue_id;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(20ms);
        ::pthread_kill(receiver->receiver_thread.native_handle(), SIGUSR1);
    }
    send_text(name, "open", L"after signals");
    // EXPECT and not ASSERT: a failure must still reach the lines that stop the receiver and
    // restore the signal action.
    EXPECT_TRUE(request_log().wait_for_count(1));
    // The same id shows that the interrupted receive was simply repeated, not taken for a lost
    // queue that has to be created again.
    EXPECT_EQ(receiver->msg_queue_id, queue);
    receiver->stop();
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(TransportTest, IdleReceiverMakesNoWakeups) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts a thread of its own and wakes it";
#endif
    // Threads that exist before the receiver starts are left out below, so only the watcher's own
    // are measured.
    const auto before = threads_of_this_process();
    auto receiver = start_receiver();
    // One delivered request brings the threads through their start-up work before the count
    // begins.
    send_text(name, "open", L"warm up");
    ASSERT_TRUE(request_log().wait_for_count(1));
    std::set<pid_t> watcher_threads;
    for (const pid_t tid : threads_of_this_process()) {
        if (before.count(tid) == 0) watcher_threads.insert(tid);
    }
    ASSERT_EQ(watcher_threads.size(), 3u) << "dispatcher, receiver, and the socket beside the queue";

    std::this_thread::sleep_for(100ms);
    // A thread that goes to sleep makes a voluntary switch, so each wake-up of an idle thread
    // shows as one more. Polling every 100 ms would add about 10 in the second measured; the bound
    // allows 2.
    const long at_start = voluntary_switches(watcher_threads);
    std::this_thread::sleep_for(1s);
    const long wakeups = voluntary_switches(watcher_threads) - at_start;
    std::cout << "[ measure  ] wake-ups of the idle watcher threads in 1 s: " << wakeups << "\n";
    EXPECT_LT(wakeups, 3);
}

// A queue under the key that this user should not trust: who creates it,
// who owns it, and which rights it grants.
struct ForeignQueueCase {
    const char* what;
    // The creator of a System V queue stays fixed, while IPC_SET can change its owner. The two can
    // therefore differ, as in the last case below.
    uid_t creator;
    uid_t owner;
    int mode;
};

TEST_F(TransportTest, SenderOnlyWritesIntoAQueuePrivateToItsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    // The sender runs as root, which the kernel's permission bits do not stop, so only its own
    // check can hold the request back. In the last case owner and mode look private and the
    // creator alone gives the queue away.
    const ForeignQueueCase cases[] = {
        {"own queue shared with the group", 0, 0, 0620},
        {"own queue shared with others", 0, 0, 0602},
        {"another user's queue open to all", kOtherUser, kOtherUser, 0666},
        {"another user's queue handed to this user", kOtherUser, 0, 0600},
    };
    for (const auto& c : cases) {
        const key_t key = key_of(name);
        // The child's result tells which step failed: 1 for creating the queue, 2 for changing its
        // owner.
        const int made = lktest::run_in_child_as(c.creator, [&] {
            const int q = ::msgget(key, IPC_CREAT | IPC_EXCL | c.mode);
            if (q == -1) return 1;
            msqid_ds ds = stat_queue(q);
            ds.msg_perm.uid = c.owner;
            return ::msgctl(q, IPC_SET, &ds) == 0 ? 0 : 2;
        });
        ASSERT_EQ(made, 0) << c.what;
        const int queue = lktest::queue_id_for(name);
        send_text(name, "open", L"secret path");
        EXPECT_EQ(stat_queue(queue).msg_qnum, 0u) << c.what;
        ::msgctl(queue, IPC_RMID, nullptr);
    }
}

TEST_F(TransportTest, AnotherUsersQueueIsNeverTakenOver) {
    // Root could read this 0600 queue in spite of its mode, so leaving it alone is the receiver's
    // own decision.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    const key_t key = key_of(name);
    ASSERT_EQ(lktest::run_in_child_as(kOtherUser, [&] {
                  const int q = ::msgget(key, IPC_CREAT | IPC_EXCL | 0600);
                  return q != -1 && send_raw(q, 1, record_body(payload("open", "bait"))) ? 0 : 1;
              }),
              0);
    auto receiver = start_receiver(false);
    // A refusal gives no event to wait for. The receiver gets 2.5 s in which it could wrongly take
    // the queue or log the bait.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(receiver->owns_queue);
    EXPECT_TRUE(request_log().snapshot().empty());
    receiver->stop();
    EXPECT_NE(lktest::queue_id_for(name), -1) << "not ours to remove";
}

// The mark of the name after the data: what a receiver takes for one, and
// when a sender leaves it out.
TEST(SharedKeyMark, ReadsOnlyAWholeMarkRightAfterTheData) {
    const IPCMsgData open_x{"open", L"x"};
    const std::string plain = lk_record::encode(open_x);
    const std::string marked = lk_record::encode(open_x, std::nullopt, 0xA1B2C3D4u);
    // The mark is 4 bytes of magic and 4 of name hash. Here the payload is 8 + 4 + 1 = 13 bytes
    // and the plain record 17; the marked one has 25 bytes and a data_size of 21.
    ASSERT_EQ(marked.size(), plain.size() + 8);
    EXPECT_EQ(marked.substr(0, 4), lktest::u32(static_cast<uint32_t>(plain.size() - 4 + 8))) << "the size counts the mark";
    const lk_reply::ReplyToken token{1, 2, 3, 4, 5, 6, 7, 8};
    const std::string awaited = lk_record::encode(open_x, token, 0xA1B2C3D4u);
    EXPECT_EQ(awaited.substr(awaited.size() - 8), std::string(token.begin(), token.end())) << "the token stays last";

    // The mark is looked for right behind the data, not at the end of the record: in awaited the 8
    // bytes of the token follow it. One missing byte or a different magic means no mark at all,
    // even with the hash bytes intact.
    struct Case {
        std::string record;
        std::optional<uint32_t> mark;
    } cases[] = {
        {marked, 0xA1B2C3D4u},
        {awaited, 0xA1B2C3D4u},
        {plain, std::nullopt},                                                                       // an older sender's
        {marked.substr(0, marked.size() - 1), std::nullopt},                                         // cut short
        {marked.substr(0, plain.size()) + "LKnx" + marked.substr(marked.size() - 4), std::nullopt},  // another magic
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lk_record::name_mark(c.record.data(), c.record.size()), c.mark) << c.record.size();
    }
    // What every receiver reads of a marked record: the request alone.
    const auto decoded = lk_record::decode(marked.data(), marked.size());
    ASSERT_TRUE(decoded);
    EXPECT_STREQ(decoded->request.msg_handle, "open");
    // The decoded strings have to be released with free_ipc_msg_data; the copy is there because
    // decoded is const.
    IPCMsgData request = decoded->request;
    free_ipc_msg_data(request);

    // A record that fills the limit goes unmarked rather than refused.
    const std::string full_data(kMaxPayloadSize - 8 - 4, 'x');
    const std::wstring wide_full(full_data.begin(), full_data.end());
    const IPCMsgData full{"open", wide_full.c_str()};
    EXPECT_EQ(lk_record::encode(full, std::nullopt, 1), lk_record::encode(full));
}

TEST(SharedKeyMark, NamesSharingAKeyHaveSideQueuesOfTheirOwn) {
    // Only the last two bytes differ, and 'A' * 31 + 'a' equals 'B' * 31 + 'B', so the key cannot
    // tell these names apart.
    const key_t main_key = UnixIPCWatcher::generate_ipc_key("lkrev.Aa");
    ASSERT_EQ(main_key, UnixIPCWatcher::generate_ipc_key("lkrev.BB")) << "names that share a key";
    const uint32_t hash_a = lk_shared_key::name_hash("lkrev.Aa");
    const uint32_t hash_b = lk_shared_key::name_hash("lkrev.BB");
    EXPECT_NE(hash_a, hash_b);
    // The side key has to depend on both inputs: on the name hash, so that names sharing a main
    // key part here, and on the main key, as the next check shows with the same hash.
    EXPECT_NE(lk_shared_key::side_queue_key(main_key, hash_a), lk_shared_key::side_queue_key(main_key, hash_b));
    EXPECT_NE(lk_shared_key::side_queue_key(main_key, hash_a), lk_shared_key::side_queue_key(main_key + 1, hash_a));
}

}  // namespace
