// The front's state machine, in this process, on every platform: entry
// points before LK_init and on null arguments, init after release, record
// ids, and a request sent the moment LK_init returns (over every transport).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Lonekeep.h"
#include "Transport.h"
#include "test_helpers.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

void ignore_request(const IPCMsgData*) {}

// A test that leaves the library released, whatever its outcome.
class FrontTest : public testing::Test {
protected:
    ~FrontTest() override { LK_release(); }
};

TEST_F(FrontTest, EntryPointsBeforeInitDoNothing) {
    EXPECT_FALSE(LK_is_loaded());
    EXPECT_FALSE(LK_is_primary_instance());
    EXPECT_EQ(LK_get_process_id(), -1);
    IPCMsg msg{0, nullptr, nullptr};
    LK_create_IPCMsg(&msg, "open", ignore_request);  // needs no LK_init
    EXPECT_GE(msg.msg_id, 1000);
    EXPECT_LE(msg.msg_id, 9999);
    LK_register_msg(&msg);
    LK_unregister_msg(msg.msg_id);
    IPCMsgData request{"open", L"x"};
    LK_send_msg_request(&request);
    LK_focus_window(L"title");
    LK_release();
    LK_release();
    EXPECT_FALSE(LK_is_loaded());
}

TEST_F(FrontTest, CreateIPCMsgLeavesTheRecordAloneOnNullArguments) {
    IPCMsg msg{7, "keep", ignore_request};
    LK_create_IPCMsg(&msg, nullptr, ignore_request);
    LK_create_IPCMsg(&msg, "open", nullptr);
    LK_create_IPCMsg(nullptr, "open", ignore_request);
    EXPECT_EQ(msg.msg_id, 7);
    EXPECT_STREQ(msg.msg_handle, "keep");
}

TEST_F(FrontTest, RecordsInUseNeverShareAnId) {
    // 3000 draws from 9000 ids would repeat one with near certainty.
    std::vector<IPCMsg> records(3000, IPCMsg{0, nullptr, nullptr});
    std::set<int> ids;
    for (IPCMsg& record : records) {
        LK_create_IPCMsg(&record, "open", ignore_request);
        EXPECT_GE(record.msg_id, 1000);
        EXPECT_LE(record.msg_id, 9999);
        ids.insert(record.msg_id);
    }
    EXPECT_EQ(ids.size(), records.size());
    for (const IPCMsg& record : records) LK_unregister_msg(record.msg_id);
}

TEST_F(FrontTest, NullNameIsRefused) {
    LK_init(nullptr, nullptr, false);
    EXPECT_FALSE(LK_is_loaded());
    EXPECT_EQ(LK_get_process_id(), -1);
}

class FrontOverTransports : public lktest::TransportAppTest {
protected:
    ~FrontOverTransports() override { LK_release(); }
};

TEST_P(FrontOverTransports, InitReleaseInitStartsFromScratch) {
    LK_init(name.c_str(), nullptr, false);
    ASSERT_TRUE(LK_is_loaded());
    EXPECT_TRUE(LK_is_primary_instance());
    EXPECT_EQ(LK_get_process_id(), static_cast<int>(::getpid()));

    const std::string other = lktest::unique_app_name("ignored");
    lktest::AppCleanup other_cleanup(other);
    LK_init(other.c_str(), nullptr, true);  // already initialised: no effect
    EXPECT_FALSE(GetParam().lock_exists(other));

    LK_release();
    EXPECT_FALSE(LK_is_loaded());
    EXPECT_FALSE(lock_exists());
    LK_init(name.c_str(), nullptr, false);
    EXPECT_TRUE(LK_is_primary_instance());
    EXPECT_TRUE(lock_exists());
}

TEST_P(FrontOverTransports, RequestSentRightAfterInitIsHeard) {
    // A launcher may start the second instance the moment the first one's
    // LK_init returns: the channel must exist by then.
    for (int round = 0; round < 20; ++round) {
        lktest::request_log().clear();
        LK_init(name.c_str(), nullptr, false);
        IPCMsg msg{0, nullptr, nullptr};
        LK_create_IPCMsg(&msg, "open", lktest::log_request);
        LK_register_msg(&msg);
        // A secondary's sends, as its library makes them, without its LK_init.
        const std::unique_ptr<IPCWatcher> sender = choose_transport(name.c_str()).make_watcher(name.c_str());
        IPCMsgData request{"open", L"at once"};
        sender->SendMsg(request);
        ASSERT_TRUE(lktest::request_log().wait_for_count(1)) << "round " << round;
        LK_release();
    }
}

LK_TESTS_OVER_TRANSPORTS(FrontOverTransports);

}  // namespace
