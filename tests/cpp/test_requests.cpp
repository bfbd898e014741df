// Requests between real processes (lk_peer), over every transport of every
// platform: a request that comes before its handle is registered, one over
// the size limit, and text beyond the Basic Multilingual Plane or that is
// no Unicode at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lonekeep.h"
#include "Record.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::Child;
using lktest::peer_args;

class RequestsTest : public lktest::TransportAppTest {
protected:
    // A secondary that sends these requests and exits.
    void send(const std::vector<std::string>& options) {
        Child secondary(peer_args(name, options));
        EXPECT_EQ(secondary.wait_for_line("role "), "role secondary");
        EXPECT_EQ(secondary.wait_exit(), 0);
    }
};

// The primary registers its handle half a second after LK_init; a request
// sent meanwhile waits for it instead of being dropped.
TEST_P(RequestsTest, RequestBeforeItsHandleIsRegisteredWaitsForIt) {
    Child primary(peer_args(name, {"--hold", "--listen-after-ms", "500", "open"}));
    ASSERT_EQ(primary.wait_for_line("role "), "role primary");
    send({"--send", "open", "early"});
    EXPECT_EQ(primary.wait_for_line("got "), "got open early");
    primary.close_stdin();
    EXPECT_EQ(primary.wait_exit(), 0);
}

TEST_P(RequestsTest, RequestOverTheLimitIsNotSentAndTheNextIs) {
    auto primary = start_primary({"--listen", "open", "--hold"});
    send({"--send", "open", std::string(kMaxPayloadSize, 'a'), "--send", "open", "small"});
    EXPECT_EQ(primary->wait_for_line("got "), "got open small");
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
    EXPECT_EQ(primary->lines_starting_with("got "), std::vector<std::string>{"got open small"});
}

// A character beyond U+FFFF (a surrogate pair in UTF-16) arrives as the one
// character it is; text with a lone surrogate is no Unicode and is not sent,
// while the request after it is.
TEST_P(RequestsTest, TextArrivesWholeAndTextThatIsNoUnicodeIsNotSent) {
    auto primary = start_primary({"--listen", "open", "--hold"});
    send({"--send", "open", "\xF0\x9F\x98\x80"});
    EXPECT_EQ(primary->wait_for_line("got "), "got open \xF0\x9F\x98\x80");

    LK_init(name.c_str(), nullptr, false);
    ASSERT_FALSE(LK_is_primary_instance());
    const wchar_t lone[] = {static_cast<wchar_t>(0xD83D), L'\0'};
    IPCMsgData flawed{"open", lone};
    LK_send_msg_request(&flawed);
    IPCMsgData next{"open", L"next"};
    LK_send_msg_request(&next);
    EXPECT_NE(primary->wait_for_line("got open next"), "");
    LK_release();
    primary->close_stdin();
    EXPECT_EQ(primary->wait_exit(), 0);
    EXPECT_EQ(primary->lines_starting_with("got "),
              (std::vector<std::string>{"got open \xF0\x9F\x98\x80", "got open next"}));
}

LK_TESTS_OVER_TRANSPORTS(RequestsTest);

}  // namespace
