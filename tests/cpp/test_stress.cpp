// Many real processes at once: simultaneous starts under one name and bursts
// of requests from several secondaries.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

using lktest::kSameUser;
using Stress = lktest::TransportAppTest;

// "got ping TAG I" lines grouped by TAG, indices in arrival order.
std::map<std::string, std::vector<int>> indices_by_tag(const std::vector<std::string>& got_lines) {
    std::map<std::string, std::vector<int>> out;
    for (const auto& line : got_lines) {
        // For "got ping s2 17" the fields after the prefix are counted from 0, so 17 is appended
        // under "s2". Appending keeps arrival order, which sequence_faults depends on.
        const lktest::PeerLine got(line, "got ping ");
        out[got.text(0)].push_back(static_cast<int>(got.number(1)));
    }
    return out;
}

// Empty when seen is exactly 0..n-1 in order; otherwise what went wrong.
std::string sequence_faults(const std::vector<int>& seen, int n) {
    // With n = 4 and seen = 0, 2, 1, 2, the 1 is reported as out-of-order, the second 2 as
    // unexpected because it was already erased, and 3 remains as " missing 1 (first 3, last 3)".
    std::string faults;
    std::set<int> missing;
    for (int i = 0; i < n; ++i) missing.insert(i);
    // Starts below the lowest index, so a leading 0 counts as in order.
    int previous = -1;
    for (int i : seen) {
        if (i <= previous) faults += " out-of-order:" + std::to_string(i);
        if (missing.erase(i) == 0) faults += " unexpected:" + std::to_string(i);
        previous = i;
    }
    if (!missing.empty()) {
        faults += " missing " + std::to_string(missing.size()) + " (first " +
                  std::to_string(*missing.begin()) + ", last " + std::to_string(*missing.rbegin()) + ")";
    }
    return faults;
}

TEST_P(Stress, ThirtyTwoSimultaneousStartsElectOnePrimaryThatHearsEveryone) {
    constexpr int kProcesses = 32;

    // Declared before peers, so it is destroyed after the children that were given its address.
    lktest::StartGate gate;
    std::vector<std::unique_ptr<Child>> peers;
    for (int k = 0; k < kProcesses; ++k) {
        peers.push_back(std::make_unique<Child>(
            peer_args(name, {"--listen", "ping", "--send", "ping", "p" + std::to_string(k), "--hold"}),
            kSameUser, &gate));
    }
    // Opened only once all the children exist, so that their starts compete instead of following
    // the order of the loop.
    gate.open();

    std::vector<int> primaries;
    for (int k = 0; k < kProcesses; ++k) {
        const std::string role = peers[k]->wait_for_line("role ", 30s);
        ASSERT_FALSE(role.empty()) << "process " << k << " never decided";
        if (role == "role primary") primaries.push_back(k);
    }
    // Must stop the test here: the next line indexes primaries[0], which does not exist if nobody
    // was elected.
    ASSERT_EQ(primaries.size(), 1u) << "exactly one process may be primary";
    Child& primary = *peers[primaries[0]];

    std::set<std::string> expected;
    for (int k = 0; k < kProcesses; ++k) {
        // The primary's own tag is left out, so 31 of the 32 tags are expected.
        if (k == primaries[0]) continue;
        ASSERT_FALSE(peers[k]->wait_for_line("ready", 30s).empty());
        expected.insert("got ping p" + std::to_string(k));
    }
    const auto got = primary.wait_for_lines("got ping ", expected.size(), 30s);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
    // The set above collapses duplicates, so only this count would reveal a repeated line.
    EXPECT_EQ(got.size(), expected.size()) << "no request may arrive twice";

    // Every stdin is closed before the first wait, so the processes can wind down together. The
    // lock and channel checks below need all of them to have exited.
    for (auto& peer : peers) peer->close_stdin();
    for (int k = 0; k < kProcesses; ++k) EXPECT_EQ(peers[k]->wait_exit(30s), 0) << "process " << k;
    EXPECT_FALSE(lock_exists()) << "the primary removes its lock file";
    EXPECT_FALSE(GetParam().channel_exists(name)) << "and its request channel";
}

// The four bursts fill the 16 KiB queue within a millisecond; a sender gives
// up after three attempts 50 ms apart, so the receiver must drain the queue
// as fast as it fills.
TEST_P(Stress, BurstsFromFourSecondariesArriveCompleteAndInOrder) {
    constexpr int kSenders = 4;
    constexpr int kRequestsEach = 500;

    Child primary(peer_args(name, {"--listen", "ping", "--hold"}));
    lktest::expect_ready_primary(primary);
    // A fatal assertion inside a helper returns only from that helper, so the failure has to be
    // checked here to end the test.
    ASSERT_FALSE(HasFailure()) << "no ready primary";

    lktest::StartGate gate;
    std::vector<std::unique_ptr<Child>> senders;
    for (int k = 0; k < kSenders; ++k) {
        senders.push_back(std::make_unique<Child>(
            peer_args(name, {"--burst", "ping", "s" + std::to_string(k), std::to_string(kRequestsEach)}),
            kSameUser, &gate));
    }
    gate.open();
    for (auto& sender : senders) {
        ASSERT_EQ(sender->wait_for_line("role "), "role secondary");
        ASSERT_EQ(sender->wait_exit(60s), 0);
    }

    // 4 × 500 = 2000 lines. Senders may interleave freely; order is checked only within each tag.
    const auto got = primary.wait_for_lines("got ping ", kSenders * kRequestsEach, 60s);
    const auto by_tag = indices_by_tag(got);
    for (int k = 0; k < kSenders; ++k) {
        const std::string tag = "s" + std::to_string(k);
        const auto it = by_tag.find(tag);
        // A sender that was never heard yields an empty list, reported as 500 missing (first 0,
        // last 499).
        const std::vector<int> seen = it == by_tag.end() ? std::vector<int>{} : it->second;
        EXPECT_EQ(sequence_faults(seen, kRequestsEach), "") << tag;
    }
    primary.close_stdin();
    EXPECT_EQ(primary.wait_exit(), 0);
}

LK_TESTS_OVER_TRANSPORTS(Stress);

}  // namespace
