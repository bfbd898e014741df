// Faults from outside, with real processes: a primary killed with SIGKILL,
// its queue removed with ipcrm, and garbage written into its queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "monotonic_clock.h"
#include "posix_extras.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

using Faults = lktest::AppTest;

// The primary under test: listens to "ping" and holds until stdin closes.
const std::vector<std::string> kPingPrimary = {"--listen", "ping", "--hold"};

TEST_F(Faults, KilledPrimaryIsSucceededByTheNextProcessWhichTakesOverItsQueue) {
    constexpr int kSenders = 2;
    constexpr int kRequestsEach = 150;

    auto first = start_primary(kPingPrimary);
    std::vector<std::unique_ptr<Child>> senders;
    for (int k = 0; k < kSenders; ++k) {
        senders.push_back(std::make_unique<Child>(peer_args(
            name, {"--burst", "ping", "s" + std::to_string(k), std::to_string(kRequestsEach), "--every-ms", "20"})));
    }
    // At least ten: under load more lines may arrive in the same read.
    ASSERT_GE(first->wait_for_lines("got ping ", 10, 20s).size(), 10u);
    first->kill_now();
    const long long killed_at = lktest::monotonic_ns();
    ASSERT_TRUE(lktest::file_exists(lktest::lock_path(name))) << "a killed primary leaves its lock file";

    auto second = start_primary(kPingPrimary);
    for (auto& sender : senders) ASSERT_EQ(sender->wait_exit(60s), 0);
    for (int k = 0; k < kSenders; ++k) {
        const std::string last = "got ping s" + std::to_string(k) + " " + std::to_string(kRequestsEach - 1);
        ASSERT_FALSE(second->wait_for_line(last, 30s).empty()) << "the new primary never got " << last;
    }

    // Per sender: what the first primary dispatched, then what the second
    // did, must be one increasing sequence, and nothing sent after the kill
    // may be missing. Requests the first had taken but not yet dispatched
    // die with it.
    std::map<std::string, std::vector<int>> dispatched;
    for (const auto* primary : {first.get(), second.get()}) {
        for (const auto& line : primary->lines_starting_with("got ping ")) {
            const lktest::PeerLine got(line, "got ping ");
            dispatched[got.text(0)].push_back(static_cast<int>(got.number(1)));
        }
    }
    for (int k = 0; k < kSenders; ++k) {
        const std::string tag = "s" + std::to_string(k);
        const auto& seen = dispatched[tag];
        for (size_t i = 1; i < seen.size(); ++i) {
            ASSERT_LT(seen[i - 1], seen[i]) << tag << ": out of order or twice";
        }
        int lost = 0;
        for (const auto& line : senders[k]->lines_starting_with("sent ")) {
            const lktest::PeerLine sent(line, "sent ");
            const int index = static_cast<int>(sent.number(1));
            const long long sent_at = sent.number(2);
            const bool arrived = std::find(seen.begin(), seen.end(), index) != seen.end();
            if (!arrived) ++lost;
            EXPECT_TRUE(arrived || sent_at < killed_at) << tag << " " << index << " sent after the kill";
        }
        std::cout << "[ measure  ] " << tag << ": " << lost << " request(s) sent before the kill were lost\n";
    }

    second->close_stdin();
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_FALSE(lktest::file_exists(lktest::lock_path(name)));
    EXPECT_EQ(lktest::queue_id_for(name), -1) << "the taken-over queue is removed at release";
}

TEST_F(Faults, PrimaryReceivesAgainSoonAfterIpcrmRemovesItsQueue) {
    auto primary = start_primary(kPingPrimary);
    lktest::send_text(name, "ping", L"before");
    ASSERT_EQ(primary->wait_for_line("got ping before"), "got ping before");

    const int old_queue = lktest::queue_id_for(name);
    ASSERT_NE(old_queue, -1);
    const std::string command = "ipcrm -q " + std::to_string(old_queue);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto removed_at = std::chrono::steady_clock::now();

    std::chrono::steady_clock::duration recovered{};
    bool received = false;
    for (int i = 0; !received && std::chrono::steady_clock::now() - removed_at < 10s; ++i) {
        lktest::send_text(name, "ping", (L"after " + std::to_wstring(i)).c_str());
        received = !primary->wait_for_line("got ping after", 20ms).empty();
        recovered = std::chrono::steady_clock::now() - removed_at;
    }
    ASSERT_TRUE(received) << "the primary never received again";
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(recovered).count();
    std::cout << "[ measure  ] received again " << us << " us after ipcrm\n";
    EXPECT_LT(recovered, 5s) << "should be well under a second";
    EXPECT_NE(lktest::queue_id_for(name), old_queue);

    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
    EXPECT_EQ(lktest::queue_id_for(name), -1);
}

// Garbage records of every kind the receiver has to refuse. Invalid UTF-8
// costs the receiver a pause, so that kind is drawn less often.
std::string garbage_record(std::mt19937& rng) {
    using lktest::payload;
    using lktest::record_body;
    using lktest::u32;
    auto random_bytes = [&](size_t n) {
        std::string out(n, '\0');
        for (auto& c : out) c = static_cast<char>(rng());
        return out;
    };
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const std::string valid = payload("ping", "garbage " + std::to_string(below(1000)));
    switch (below(20)) {
        case 0: case 1: case 2: case 3:  // random size and bytes, up to msgmax
            return random_bytes(below(8193));
        case 4: case 5: case 6:  // data_size that does not match the record
            return u32(static_cast<uint32_t>(valid.size()) + 1 + below(9000)) + valid;
        case 7: case 8:
            return u32(static_cast<uint32_t>(valid.size()) - 1 - below(static_cast<uint32_t>(valid.size()))) + valid;
        case 9: case 10: {  // handle length beyond the payload
            const uint32_t h = 5 + below(0xFFFFFF00u);
            return record_body(u32(h) + "ping" + u32(0));
        }
        case 11: case 12: {  // data length beyond the payload
            const uint32_t d = 2 + below(0xFFFFFF00u);
            return record_body(u32(4) + "ping" + u32(d) + "x");
        }
        case 13:  // data_size 0, and a data_size above the limit
            return u32(0) + random_bytes(below(16));
        case 14:
            return u32(7169 + below(100)) + random_bytes(7169);
        case 15: case 16:  // payload cut short before D
            return record_body(u32(4) + "ping" + random_bytes(below(4)));
        case 17: case 18:  // well formed, but for a handle nobody listens to
            return record_body(payload(random_bytes(1 + below(40)), "ignored"));
        default: {  // data that is not UTF-8
            const char* bad[] = {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xE2\x82"};
            return record_body(payload("ping", bad[below(5)]));
        }
    }
}

// Writes one record, waiting while the queue is full; false when it cannot.
bool send_patiently(int queue, const std::string& body) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!lktest::send_raw(queue, 1, body)) {
        if (errno != EAGAIN || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(Faults, GarbageAmongValidRecordsIsDroppedAndEveryValidOneDispatched) {
    constexpr int kValid = 100;
    constexpr int kGarbagePerValid = 4;
    constexpr unsigned kSeed = 20240611;
    SCOPED_TRACE("seed " + std::to_string(kSeed));
    auto primary = start_primary(kPingPrimary);
    int queue = -1;
    ASSERT_TRUE(lktest::eventually([&] { return (queue = lktest::queue_id_for(name)) != -1; }));

    std::mt19937 rng(kSeed);
    std::vector<std::string> expected;
    for (int i = 0; i < kValid; ++i) {
        for (int g = 0; g < kGarbagePerValid; ++g) {
            ASSERT_TRUE(send_patiently(queue, garbage_record(rng))) << "errno " << errno;
        }
        const std::string data = "v" + std::to_string(i);
        ASSERT_TRUE(send_patiently(queue, lktest::record_body(lktest::payload("ping", data))));
        expected.push_back("got ping " + data);
    }

    const auto got = primary->wait_for_lines("got ping ", kValid, 60s);
    EXPECT_EQ(got, expected);
    lktest::send_text(name, "ping", L"still alive");
    EXPECT_EQ(primary->wait_for_line("got ping still"), "got ping still alive");
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
    EXPECT_FALSE(primary->wait_for_line("released", 1s).empty());
}

}  // namespace
