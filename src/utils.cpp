/*
 * Packs a message into one byte buffer and back, and converts between wide and UTF-8 text. The
 * buffer holds the handle, then the data, each as a 32-bit length in host byte order followed by
 * that many bytes without a terminator. The converters used for it are strict and throw on bad
 * text, while string_to_wstring and wstring_to_string fall back to a simpler reading and use
 * UTF-16 surrogate pairs. Buffers and message strings are new[] arrays that pass to the caller, to
 * be given back through the matching free function.
 */
#include "utils.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "utf8.h"

namespace {

using lk_utf8::kMaxCodePoint;

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
bool is_high_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }
// The wire's data text: one code point per wchar_t, encoded as UTF-8.
std::string internal_platform_wchar_to_utf8_string(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
        const auto cp = static_cast<uint32_t>(*p);
        // Where wchar_t is signed, a negative value becomes a huge cp here, so the upper bound
        // catches it too.
        if (cp > kMaxCodePoint || is_surrogate(cp)) {
            throw std::runtime_error("UTF-32 to UTF-8 conversion failed: "
                                     "value is not a Unicode scalar value");
        }
        lk_utf8::append(out, cp);
    }
    return out;
}

// Decodes the whole of text; any flaw fails the conversion. The caller owns
// the returned NUL-terminated array.
wchar_t* internal_utf8_string_to_platform_wchar(const std::string& text) {
    std::wstring decoded;
    if (!lk_utf8::decode(text, decoded)) {
        throw std::runtime_error("UTF-8 to UTF-32 conversion failed: "
                                 "invalid or incomplete UTF-8 sequence");
    }
    auto out = std::make_unique<wchar_t[]>(decoded.size() + 1);
    std::memcpy(out.get(), decoded.data(), decoded.size() * sizeof(wchar_t));
    out[decoded.size()] = L'\0';
    return out.release();
}

// memcpy, because the second length follows a handle of any size and may be unaligned.
void write_u32(char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

uint32_t read_u32(const char* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

SerializedIPCBuffer serialize_for_ipc(const IPCMsgData& msg) {
    // A null handle is written like an empty one, so it comes back as an empty string, not as
    // null.
    const size_t handle_size = msg.msg_handle ? std::strlen(msg.msg_handle) : 0;
    const std::string data =
        msg.msg_data ? internal_platform_wchar_to_utf8_string(msg.msg_data) : std::string();
    if (handle_size > UINT32_MAX || data.size() > UINT32_MAX) {
        throw std::length_error("request too large to encode");
    }
    // Two 4-byte lengths plus both texts: handle "ab" with 2 bytes of data takes 12, the second
    // length at offset 6.
    const size_t total = 8 + handle_size + data.size();
    auto bytes = std::make_unique<char[]>(total);
    char* at = bytes.get();
    write_u32(at, static_cast<uint32_t>(handle_size));
    if (handle_size) std::memcpy(at + 4, msg.msg_handle, handle_size);
    at += 4 + handle_size;
    write_u32(at, static_cast<uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(at + 4, data.data(), data.size());

    SerializedIPCBuffer buf;
    buf.data = bytes.release();
    buf.size = total;
    return buf;
}

// Lengths that do not fit the input give two null pointers; data that is not valid UTF-8 throws
// instead.
IPCMsgData deserialize_from_ipc(const char* bytes, size_t size) {
    IPCMsgData failed{nullptr, nullptr};
    if (bytes == nullptr || size < 4) return failed;
    const uint32_t handle_size = read_u32(bytes);
    // The checks subtract from size rather than add to a length read from the input, so a huge
    // length cannot wrap round. Each subtraction relies on the check before it. With size 12 and
    // handle_size 2, data_size may be at most 2.
    if (handle_size > size - 4) return failed;
    if (size - 4 - handle_size < 4) return failed;
    const uint32_t data_size = read_u32(bytes + 4 + handle_size);
    if (data_size > size - 8 - handle_size) return failed;

    auto handle = std::make_unique<char[]>(handle_size + 1);
    std::memcpy(handle.get(), bytes + 4, handle_size);
    handle[handle_size] = '\0';
    const std::string data(bytes + 8 + handle_size, data_size);
    // Converted while handle still owns its array, so that a throw here frees it.
    wchar_t* wide = internal_utf8_string_to_platform_wchar(data);
    return IPCMsgData{handle.release(), wide};
}

void free_serialized_ipc_buffer(SerializedIPCBuffer& buf) {
    delete[] buf.data;
    buf.data = nullptr;
    buf.size = 0;
}

void free_ipc_msg_data(IPCMsgData& msg) {
    delete[] msg.msg_handle;
    delete[] msg.msg_data;
    msg.msg_handle = nullptr;
    msg.msg_data = nullptr;
}

std::wstring string_to_wstring(const std::string& text) {
    std::wstring out;
    size_t pos = 0;
    while (pos < text.size()) {
        uint32_t cp = 0;
        const lk_utf8::Step step = lk_utf8::next_code_point(text, pos, cp);
        // A sequence cut off at the end is dropped and the text before it kept.
        if (step == lk_utf8::Step::truncated) return out;
        if (step == lk_utf8::Step::ill_formed) {
            // Not UTF-8: read the whole input as ISO-8859-1 instead.
            out.clear();
            for (unsigned char b : text) out += static_cast<wchar_t>(b);
            return out;
        }
        // Split into a pair even where wchar_t has 32 bits: U+1F600 leaves 0xF600, which gives
        // 0xD83D and 0xDE00.
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

std::string wstring_to_string(const std::wstring& text) {
    std::string out;
    bool ill_formed = false;
    for (size_t i = 0; i < text.size() && !ill_formed; ++i) {
        const auto unit = static_cast<uint32_t>(text[i]);
        if (is_high_surrogate(unit)) {
            if (i + 1 == text.size()) break;  // a cut-off pair is dropped
            const auto next = static_cast<uint32_t>(text[i + 1]);
            if (!is_low_surrogate(next)) {
                ill_formed = true;
                break;
            }
            // Undoes the split in string_to_wstring: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            lk_utf8::append(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            ++i;
        } else if (is_low_surrogate(unit) || unit > kMaxCodePoint) {
            ill_formed = true;
        } else {
            // A unit above 0xFFFF is taken as a whole code point, so unpaired UTF-32 text works as
            // well.
            lk_utf8::append(out, unit);
        }
    }
    if (!ill_formed) return out;
    // One bad unit discards the UTF-8 built so far: the whole text is redone, with '?' for each
    // unit outside ASCII.
    out.clear();
    for (wchar_t unit : text) {
        out += (unit >= 0 && unit <= 127) ? static_cast<char>(unit) : '?';
    }
    return out;
}

std::string public_platform_wchar_to_utf8_string(const wchar_t* text) {
    return internal_platform_wchar_to_utf8_string(text);
}

// Both ends are included, and min must not exceed max. The engine is seeded once, on the first
// call.
int random_number(int min, int max) {
    // Draws from one engine are serialised, so concurrent LK_create_IPCMsg
    // calls are safe.
    static std::mutex draw_mutex;
    std::lock_guard<std::mutex> lock(draw_mutex);
    static std::random_device r_device("default");
    static std::mt19937 r_gen(r_device());
    std::uniform_int_distribution<int> distribution(min, max);
    return distribution(r_gen);
}
