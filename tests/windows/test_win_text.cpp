// wchar_t is UTF-16 on Windows: a character above U+FFFF is a surrogate
// pair and travels as one character; a lone surrogate is no text and is
// refused on the wire; the exported helpers convert with the same codec.
// Between processes: RequestsTest in tests/cpp/test_requests.cpp.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Answer.h"
#include "Lonekeep.h"
#include "utils.h"

namespace {

static_assert(sizeof(wchar_t) == 2, "these tests are for UTF-16 wchar_t");

TEST(WindowsText, HelpersConvertSurrogatePairs) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"plain", L"plain"},
        {"\xC3\xA9", L"\x00E9"},                    // U+00E9 => one unit
        {"\xE2\x82\xAC", L"\x20AC"},                // U+20AC => one unit
        {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},      // U+1F600 => a pair
        {"a\xF4\x8F\xBF\xBFz", L"a\xDBFF\xDFFFz"},  // U+10FFFF => a pair
    };
    for (const Case& c : cases) {
        EXPECT_EQ(string_to_wstring(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(wstring_to_string(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(WindowsText, WireCarriesPairsAndRefusesLoneSurrogates) {
    const wchar_t pair[] = L"\xD83D\xDE00";
    SerializedIPCBuffer buffer = serialize_for_ipc(IPCMsgData{"h", pair});
    IPCMsgData decoded = deserialize_from_ipc(buffer.data, buffer.size);
    ASSERT_NE(decoded.msg_data, nullptr);
    EXPECT_EQ(std::wstring(decoded.msg_data), std::wstring(pair));
    EXPECT_EQ(buffer.size, 8u + 1 + 4);  // the pair is one four-byte character
    free_ipc_msg_data(decoded);
    free_serialized_ipc_buffer(buffer);

    const wchar_t* lone[] = {L"\xD83D", L"x\xD83Dy", L"\xDE00", L"\xDE00\xD83D"};
    for (const wchar_t* text : lone) {
        EXPECT_THROW(serialize_for_ipc(IPCMsgData{"h", text}), std::runtime_error);
    }
}

TEST(WindowsText, AnswersReplaceLoneSurrogates) {
    EXPECT_EQ(lk_reply::answer_text_utf8(L"a\xD800z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(lk_reply::answer_text_utf8(L"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
}

}  // namespace
