// Requests over the pipe: in order per sender and none lost when several
// secondaries send at once; a request that comes before its handle is
// registered waits for it; oversized and garbled records are dropped alone.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ObjectNames.h"
#include "PipeClient.h"
#include "Record.h"
#include "harness.h"

namespace {

using lkwin::Child;

std::unique_ptr<Child> primary_listening(const std::string& name) {
    return lkwin::start_primary(name, {"--listen", "open"});
}

TEST(WindowsRequests, BurstsFromSeveralSecondariesArriveWholeAndInOrder) {
    const std::string name = lkwin::unique_app_name("burst");
    auto primary = primary_listening(name);
    constexpr int kSenders = 3;
    constexpr int kEach = 40;
    std::vector<std::unique_ptr<Child>> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(Child::helper("peer", {name, "--burst", "open", "s" + std::to_string(s),
                                                 std::to_string(kEach)}));
    }
    std::map<std::string, int> next_of;
    for (int received = 0; received < kSenders * kEach; ++received) {
        const auto line = primary->out().until("got open ");
        ASSERT_TRUE(line) << "after " << received << " requests";
        std::istringstream words(line->substr(9));
        std::string tag;
        int index = -1;
        words >> tag >> index;
        EXPECT_EQ(index, next_of[tag]++) << "sender " << tag << " out of order";
    }
    for (auto& sender : senders) EXPECT_EQ(sender->wait(), 0u);
}

// The primary registers its handle half a second after LK_init; a request
// sent meanwhile waits for it instead of being dropped.
TEST(WindowsRequests, RequestBeforeRegistrationWaitsForIt) {
    const std::string name = lkwin::unique_app_name("claim");
    auto primary = Child::helper("peer", {name, "--hold", "--listen-after-ms", "500", "open"});
    ASSERT_EQ(primary->out().until("role "), "role primary");
    auto sender = Child::helper("peer", {name, "--send", "open", "early"});
    EXPECT_EQ(sender->wait(), 0u);
    EXPECT_TRUE(primary->out().until("got open early"));
}

// Raw records written to the pipe behind the library's back: each one that
// is too large, garbled or not UTF-8 goes alone, and the next is served.
TEST(WindowsRequests, OversizedAndGarbledRecordsAreDroppedAlone) {
    const std::string name = lkwin::unique_app_name("garbled");
    auto primary = primary_listening(name);
    const std::string valid = lk_record::encode(IPCMsgData{"open", L"good"});
    std::string wrong_size = valid;
    wrong_size[0] = static_cast<char>(wrong_size[0] + 1);  // the size field no longer matches
    std::string not_utf8 = lk_record::encode(IPCMsgData{"open", L"xx"});
    not_utf8[not_utf8.size() - 1] = static_cast<char>(0xFF);
    const std::string records[] = {
        std::string(kMaxRecordSize + 100, 'x'),  // oversized
        wrong_size,
        not_utf8,
        std::string("\x01\x00", 2),  // shorter than any size field
        lk_record::encode(IPCMsgData{"open", L"after"}),
    };
    const std::wstring pipe = lk_win32::pipe_name(name);
    for (const std::string& record : records) {
        auto client = lk_pipe::PipeClient::connect(pipe, std::nullopt);
        ASSERT_TRUE(client) << client.reason();
        EXPECT_EQ((*client)->send(record, std::nullopt), "");
    }
    const auto line = primary->out().until("got ");
    EXPECT_EQ(line, "got open after");
}

TEST(WindowsRequests, RequestsOverTheLimitAreNotSent) {
    const std::string name = lkwin::unique_app_name("limit");
    auto primary = primary_listening(name);
    auto secondary = Child::helper("peer", {name, "--send", "open", std::string(kMaxPayloadSize, 'a'),
                                            "--send", "open", "small"});
    EXPECT_EQ(secondary->wait(), 0u);
    EXPECT_EQ(primary->out().until("got "), "got open small");
}

}  // namespace
