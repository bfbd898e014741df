// The request wire format, the text conversions and the id generator.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LinuxFocusImpl.h"
#include "ReplyChannel.h"
#include "test_helpers.h"
#include "utils.h"

namespace {

std::string bytes_of(const SerializedIPCBuffer& buf) { return std::string(buf.data, buf.size); }

using lktest::u32;

struct EncodeCase {
    const char* handle;
    const wchar_t* data;
    std::string expected;
};

TEST(Wire, EncodesLengthsAndBytesWithoutTerminators) {
    const EncodeCase cases[] = {
        {"open", L"a", u32(4) + "open" + u32(1) + "a"},
        {nullptr, nullptr, u32(0) + u32(0)},                       // both absent: 8 bytes
        {"", L"", u32(0) + u32(0)},                                // empty texts alike
        {"h", L"\u03A9\U0001F600", u32(1) + "h" + u32(6) + "\xCE\xA9\xF0\x9F\x98\x80"},
        {"\xC3\xA9", nullptr, u32(2) + "\xC3\xA9" + u32(0)},       // handle bytes verbatim
    };
    for (const auto& c : cases) {
        IPCMsgData msg{c.handle, c.data};
        SerializedIPCBuffer buf = serialize_for_ipc(msg);
        EXPECT_EQ(bytes_of(buf), c.expected) << (c.handle ? c.handle : "(null)");
        free_serialized_ipc_buffer(buf);
        EXPECT_EQ(buf.data, nullptr);
        EXPECT_EQ(buf.size, 0u);
    }
}

TEST(Wire, RoundTripKeepsEveryCodePoint) {
    const wchar_t* texts[] = {L"", L"plain", L"caf\u00e9", L"\U0001F600 astral", L"\uFEFFbom kept"};
    for (const wchar_t* text : texts) {
        IPCMsgData msg{"handle", text};
        SerializedIPCBuffer buf = serialize_for_ipc(msg);
        IPCMsgData back = deserialize_from_ipc(buf.data, buf.size);
        ASSERT_NE(back.msg_handle, nullptr);
        ASSERT_NE(back.msg_data, nullptr);
        EXPECT_STREQ(back.msg_handle, "handle");
        EXPECT_EQ(std::wstring(back.msg_data), std::wstring(text));
        free_ipc_msg_data(back);
        free_ipc_msg_data(back);  // a second release is harmless
        free_serialized_ipc_buffer(buf);
    }
}

TEST(Wire, NullPayloadArrivesAsEmptyNotNull) {
    IPCMsgData msg{nullptr, nullptr};
    SerializedIPCBuffer buf = serialize_for_ipc(msg);
    IPCMsgData back = deserialize_from_ipc(buf.data, buf.size);
    ASSERT_NE(back.msg_handle, nullptr);
    ASSERT_NE(back.msg_data, nullptr);
    EXPECT_STREQ(back.msg_handle, "");
    EXPECT_EQ(back.msg_data[0], L'\0');
    free_ipc_msg_data(back);
    free_serialized_ipc_buffer(buf);
}

TEST(Wire, MalformedPayloadsDecodeToNothing) {
    const std::string cases[] = {
        "",                                  // no room for H
        "\x01\x00\x00",                      // 3 bytes
        u32(5) + "abc",                      // H beyond the bytes
        u32(3) + "abc",                      // no room for D
        u32(3) + "abc" + "\x01\x00",         // D cut short
        u32(1) + "a" + u32(2) + "x",         // D beyond the bytes
        u32(0xFFFFFFFF) + u32(0),            // H that would wrap
        u32(0) + u32(0xFFFFFFFF),            // D that would wrap
    };
    for (const auto& bytes : cases) {
        IPCMsgData msg = deserialize_from_ipc(bytes.data(), bytes.size());
        EXPECT_EQ(msg.msg_handle, nullptr) << testing::PrintToString(bytes);
        EXPECT_EQ(msg.msg_data, nullptr);
    }
    EXPECT_EQ(deserialize_from_ipc(nullptr, 12).msg_handle, nullptr);
}

TEST(Wire, TrailingBytesAfterThePayloadAreIgnored) {
    const std::string bytes = u32(1) + "h" + u32(1) + "d" + "trailing";
    IPCMsgData msg = deserialize_from_ipc(bytes.data(), bytes.size());
    ASSERT_NE(msg.msg_handle, nullptr);
    EXPECT_EQ(std::wstring(msg.msg_data), L"d");
    free_ipc_msg_data(msg);
}

TEST(Wire, InvalidUtf8DataRaisesAConversionError) {
    const std::string bad_data[] = {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
    for (const auto& data : bad_data) {
        const std::string bytes = u32(1) + "h" + u32(static_cast<uint32_t>(data.size())) + data;
        try {
            deserialize_from_ipc(bytes.data(), bytes.size());
            ADD_FAILURE() << "accepted " << testing::PrintToString(data);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("UTF-8 to UTF-32 conversion failed: ", 0), 0u);
        }
    }
}

TEST(Wire, UnencodableWideDataRaisesAConversionError) {
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0x110000), L'\0'};
    IPCMsgData msg{"h", bad};
    try {
        serialize_for_ipc(msg);
        ADD_FAILURE() << "encoded a value above U+10FFFF";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("UTF-32 to UTF-8 conversion failed: ", 0), 0u);
    }
}

// A tolerant reader: a valid surrogate pair in wide text (as text made for
// UTF-16 holds) is sent as the one character it encodes; a surrogate without
// its partner is still refused.
TEST(Wire, SurrogatePairsTravelAsTheCharacterTheyEncode) {
    const auto w = [](std::initializer_list<long> units) {
        std::wstring s;
        for (long u : units) s += static_cast<wchar_t>(u);
        return s;
    };
    struct Case {
        std::wstring text;
        const char* utf8;  // null: refused
    };
    const Case cases[] = {
        {w({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {w({'a', 0xDBFF, 0xDFFF, 'b'}),
         "a\xF4\x8F\xBF\xBF"
         "b"},  // the last pair
        {w({0xD83D, 0xDE00, 0x1F600}), "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {w({'a', 0xD800}), nullptr},             // high surrogate at the end
        {w({0xD800, 'a'}), nullptr},             // high surrogate before another character
        {w({0xDC00, 0xD800}), nullptr},          // the two halves in the wrong order
        {w({0xD800, 0xD800, 0xDC00}), nullptr},  // a lone one before a pair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        IPCMsgData msg{"h", c.text.c_str()};
        if (c.utf8 == nullptr) {
            EXPECT_THROW(serialize_for_ipc(msg), std::runtime_error);
            continue;
        }
        SerializedIPCBuffer buf = serialize_for_ipc(msg);
        const std::string bytes = c.utf8;
        EXPECT_EQ(bytes_of(buf), u32(1) + "h" + u32(static_cast<uint32_t>(bytes.size())) + bytes);
        free_serialized_ipc_buffer(buf);
    }
}

TEST(Conversions, PlatformWcharToUtf8) {
    EXPECT_EQ(public_platform_wchar_to_utf8_string(nullptr), "");
    EXPECT_EQ(public_platform_wchar_to_utf8_string(L""), "");
    EXPECT_EQ(public_platform_wchar_to_utf8_string(L"\u03A9"), "\xCE\xA9");
    EXPECT_EQ(public_platform_wchar_to_utf8_string(L"\U0001F600"), "\xF0\x9F\x98\x80");
    const wchar_t negative[] = {static_cast<wchar_t>(-1), L'\0'};
    EXPECT_THROW(public_platform_wchar_to_utf8_string(negative), std::runtime_error);
}

struct ToWideCase {
    std::string bytes;
    std::wstring expected;
};

TEST(Conversions, StringToWstringFallsBackToLatin1OnIllFormedInput) {
    const ToWideCase cases[] = {
        {"", L""},
        {"\xC3\xA9", L"\u00E9"},
        {"\xF0\x9F\x98\x80", {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}},  // UTF-16 pair
        {"\x41\x80\x42", {0x41, 0x80, 0x42}},   // stray continuation: Latin-1
        {"caf\xE9", L"caf"},                    // cut-off sequence is dropped
        {"\xE9\x21", {0xE9, 0x21}},             // 21 is no continuation: Latin-1
        {"\xC0\x80", {0xC0, 0x80}},             // over-long
        {"\xF5\x80\x80\x80", {0xF5, 0x80, 0x80, 0x80}},
        {"\xEF\xBB\xBFx", L"\uFEFFx"},          // a BOM is a character like any other
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_to_wstring(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    }
}

struct ToNarrowCase {
    std::wstring units;
    std::string expected;
};

TEST(Conversions, WstringToStringFallsBackToAsciiOnIllFormedInput) {
    const auto w = [](std::initializer_list<long> units) {
        std::wstring s;
        for (long u : units) s += static_cast<wchar_t>(u);
        return s;
    };
    const ToNarrowCase cases[] = {
        {L"", ""},
        {w({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {w({0x1F600}), "\xF0\x9F\x98\x80"},      // a whole code point in one element
        {w({0x41, 0xDC00}), "A?"},               // lone low surrogate
        {w({0x41, 0xD83D}), "A"},                // trailing high surrogate dropped
        {w({0xD83D, 0x41}), "?A"},               // high surrogate without its pair
        {w({0x110000}), "?"},
        {w({0xE9, -5}), "??"},                   // negative elements too
        {L"caf\u00e9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wstring_to_string(c.units), c.expected);
    }
}

// The codec's other two policies, as the callers that choose them show them:
// an answer replaces what is no scalar value, a window title (compared only
// as bytes) keeps lone surrogates but not values above U+10FFFF.
TEST(Conversions, AnswersReplaceFlawedValuesAndTitlesKeepLoneSurrogates) {
    const wchar_t surrogate_and_too_large[] = {L'a', 0xD800, 0x110000, L'b', L'\0'};
    const wchar_t lone_surrogate[] = {L'a', 0xDC00, L'\0'};
    EXPECT_EQ(lk_reply::answer_text_utf8(surrogate_and_too_large), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(lk_reply::answer_text_utf8(nullptr), "");
    EXPECT_EQ(LinuxFocusImpl::linux_wchar_to_utf8_string_for_focus(lone_surrogate), "a\xED\xB0\x80");
    EXPECT_EQ(LinuxFocusImpl::linux_wchar_to_utf8_string_for_focus(surrogate_and_too_large), "");
    EXPECT_EQ(LinuxFocusImpl::linux_wchar_to_utf8_string_for_focus(nullptr), "");
}

TEST(Conversions, WellFormedTextRoundTrips) {
    const std::string texts[] = {"plain", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80 x"};
    for (const auto& text : texts) EXPECT_EQ(wstring_to_string(string_to_wstring(text)), text);
}

TEST(RandomNumber, StaysWithinBothBoundsAndReachesThem) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        const int n = random_number(1, 4);
        ASSERT_GE(n, 1);
        ASSERT_LE(n, 4);
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(random_number(7, 7), 7);
}

TEST(RandomNumber, ConcurrentDrawsAreSafe) {
    std::vector<std::thread> threads;
    std::atomic<int> out_of_range{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                const int n = random_number(1000, 9999);
                if (n < 1000 || n > 9999) ++out_of_range;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(out_of_range, 0);
}

}  // namespace
