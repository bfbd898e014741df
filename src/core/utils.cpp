#include "utils.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "utf8.h"

namespace {

// The wire's data text: one code point per wchar_t, encoded as UTF-8.
std::string internal_platform_wchar_to_utf8_string(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    if (lk_utf8::encode(text, out, lk_utf8::Flawed::fail) != lk_utf8::Step::ok) {
        throw std::runtime_error("UTF-32 to UTF-8 conversion failed: "
                                 "value is not a Unicode scalar value");
    }
    return out;
}

// Decodes the whole of text; any flaw fails the conversion. The caller owns
// the returned NUL-terminated array.
wchar_t* internal_utf8_string_to_platform_wchar(const std::string& text) {
    std::wstring decoded;
    if (lk_utf8::decode(text, decoded) != lk_utf8::Step::ok) {
        throw std::runtime_error("UTF-8 to UTF-32 conversion failed: "
                                 "invalid or incomplete UTF-8 sequence");
    }
    auto out = std::make_unique<wchar_t[]>(decoded.size() + 1);
    std::memcpy(out.get(), decoded.data(), decoded.size() * sizeof(wchar_t));
    out[decoded.size()] = L'\0';
    return out.release();
}

void write_u32(char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

uint32_t read_u32(const char* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

SerializedIPCBuffer serialize_for_ipc(const IPCMsgData& msg) {
    const size_t handle_size = msg.msg_handle ? std::strlen(msg.msg_handle) : 0;
    const std::string data =
        msg.msg_data ? internal_platform_wchar_to_utf8_string(msg.msg_data) : std::string();
    if (handle_size > UINT32_MAX || data.size() > UINT32_MAX) {
        throw std::length_error("request too large to encode");
    }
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

IPCMsgData deserialize_from_ipc(const char* bytes, size_t size) {
    IPCMsgData failed{nullptr, nullptr};
    if (bytes == nullptr || size < 4) return failed;
    const uint32_t handle_size = read_u32(bytes);
    if (handle_size > size - 4) return failed;
    if (size - 4 - handle_size < 4) return failed;
    const uint32_t data_size = read_u32(bytes + 4 + handle_size);
    if (data_size > size - 8 - handle_size) return failed;

    auto handle = std::make_unique<char[]>(handle_size + 1);
    std::memcpy(handle.get(), bytes + 4, handle_size);
    handle[handle_size] = '\0';
    const std::string data(bytes + 8 + handle_size, data_size);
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
    // A sequence cut off by the end of the text is dropped.
    if (lk_utf8::decode(text, out, lk_utf8::Wide::utf16) != lk_utf8::Step::ill_formed) return out;
    // Not UTF-8: read the whole input as ISO-8859-1 instead.
    out.clear();
    for (unsigned char b : text) out += static_cast<wchar_t>(b);
    return out;
}

std::string wstring_to_string(const std::wstring& text) {
    std::string out;
    // A pair cut off by the end of the text is dropped.
    if (lk_utf8::encode(text, out, lk_utf8::Flawed::fail, lk_utf8::Wide::utf16) != lk_utf8::Step::ill_formed) {
        return out;
    }
    // Not UTF-16: keep ASCII and mark everything else.
    out.clear();
    // wchar_t is signed on Linux and unsigned on Windows: compare as unsigned.
    for (wchar_t unit : text) out += static_cast<uint32_t>(unit) <= 127 ? static_cast<char>(unit) : '?';
    return out;
}

std::string public_platform_wchar_to_utf8_string(const wchar_t* text) {
    return internal_platform_wchar_to_utf8_string(text);
}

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
