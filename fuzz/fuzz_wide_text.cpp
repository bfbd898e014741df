// The exported wide-text conversions, checked against each other and against
// the wire decoder: the same bytes are read as UTF-8 and as wchar_t elements.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "utils.h"
#include "wire_bytes.h"

namespace {

// The wire decoder accepts exactly the well-formed UTF-8 without surrogates.
bool decodes_as_wire_data(const std::string& utf8, std::wstring* decoded = nullptr) {
    const std::string bytes = fuzzwire::payload_of(utf8);
    try {
        IPCMsgData msg = deserialize_from_ipc(bytes.data(), bytes.size());
        if (msg.msg_data == nullptr) std::abort();
        if (decoded != nullptr) *decoded = msg.msg_data;
        free_ipc_msg_data(msg);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void check_utf8_side(const std::string& bytes) {
    // Never fails; well-formed text survives the trip through UTF-16.
    const std::string back = wstring_to_string(string_to_wstring(bytes));
    if (decodes_as_wire_data(bytes) && back != bytes) std::abort();
}

// The text with each valid surrogate pair as the one code point it encodes,
// as the wire reads wide text.
std::wstring with_pairs_joined(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto high = static_cast<uint32_t>(text[i]);
        const auto low = i + 1 < text.size() ? static_cast<uint32_t>(text[i + 1]) : 0;
        if (high >= 0xD800 && high <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
            out += static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void check_wide_side(const uint8_t* data, size_t size) {
    std::wstring wide(size / sizeof(wchar_t), L'\0');
    std::memcpy(&wide[0], data, wide.size() * sizeof(wchar_t));
    (void)wstring_to_string(wide);  // never fails, whatever the elements

    const std::wstring text = wide.substr(0, wide.find(L'\0'));
    std::string utf8;
    try {
        utf8 = public_platform_wchar_to_utf8_string(text.c_str());
    } catch (const std::runtime_error&) {
        return;  // an element that is neither a scalar value nor half of a pair
    }
    // Every element was a scalar value or half of a valid pair: the wire
    // decoder gives them back, and the UTF-16 helper, which takes whole code
    // points too, agrees.
    std::wstring decoded;
    if (!decodes_as_wire_data(utf8, &decoded) || decoded != with_pairs_joined(text)) std::abort();
    if (wstring_to_string(text) != utf8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_utf8_side(std::string(reinterpret_cast<const char*>(data), size));
    check_wide_side(data, size);
    return 0;
}
