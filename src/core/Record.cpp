/*
 * Turns a request into the bytes a transport carries, and back. The writer puts the size field
 * first, then the serialized request, the optional mark and the optional token; the two readers
 * each take the raw bytes and check every length before using what it covers. Integers are copied
 * in host order, so both ends must share it.
 */
#include "Record.h"

#include <cstring>
#include <stdexcept>

#include "utils.h"

namespace lk_record {

namespace {

// Releases the serialized buffer on every way out of encode, the throw for an oversized request
// included.
struct PayloadGuard {
    SerializedIPCBuffer buffer;
    ~PayloadGuard() { free_serialized_ipc_buffer(buffer); }
};

constexpr char kMarkMagic[4] = {'L', 'K', 'n', 'm'};
constexpr size_t kMarkSize = sizeof kMarkMagic + 4;

void append_u32(std::string& out, uint32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

uint32_t read_u32(const char* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Where the handle and the data end, or none when the payload is shorter
// than its lengths say.
std::optional<size_t> end_of_request(const char* payload, size_t size) {
    if (size < 8) return std::nullopt;
    const size_t handle_size = read_u32(payload);
    // Compares by subtraction, so a huge length cannot wrap a sum. With size 20 and a handle of 5
    // bytes, the data may have at most 7.
    if (handle_size > size - 8) return std::nullopt;
    const size_t data_size = read_u32(payload + 4 + handle_size);
    if (data_size > size - 8 - handle_size) return std::nullopt;
    return 8 + handle_size + data_size;
}

}  // namespace

std::string encode(const IPCMsgData& msg, const std::optional<lk_reply::ReplyToken>& token,
                   const std::optional<uint32_t>& name_mark) {
    const PayloadGuard payload{serialize_for_ipc(msg)};
    const size_t request_size = payload.buffer.size;
    const size_t limit = token ? kMaxAwaitedPayloadSize : kMaxPayloadSize;
    if (request_size > limit) {
        throw std::length_error("the request is larger than " + std::to_string(limit) + " bytes");
    }
    // The subtraction cannot wrap, as larger requests have thrown. Without a token, a request of
    // 7160 bytes leaves exactly the 8 the mark needs; one of 7161 goes unmarked.
    const bool marked = name_mark && limit - request_size >= kMarkSize;
    const size_t size = request_size + (marked ? kMarkSize : 0);
    std::string record;
    record.reserve(4 + size + (token ? token->size() : 0));
    // The size counts the mark but not the token: a payload of 20 bytes with a token gives
    // 0x80000014 and a record of 32 bytes.
    append_u32(record, static_cast<uint32_t>(size) | (token ? kAwaitsAnswerFlag : 0));
    record.append(payload.buffer.data, request_size);
    if (marked) {
        record.append(kMarkMagic, sizeof kMarkMagic);
        append_u32(record, *name_mark);
    }
    if (token) record.append(reinterpret_cast<const char*>(token->data()), token->size());
    return record;
}

std::optional<uint32_t> name_mark(const char* bytes, size_t received) {
    if (received < 4) return std::nullopt;
    const size_t payload_size = read_u32(bytes) & ~kAwaitsAnswerFlag;
    if (payload_size > received - 4) return std::nullopt;
    const char* const payload = bytes + 4;
    const std::optional<size_t> end = end_of_request(payload, payload_size);
    // Only a tail of exactly the mark's size counts; the token lies beyond payload_size and is
    // never taken for it.
    if (!end || payload_size - *end != kMarkSize) return std::nullopt;
    if (std::memcmp(payload + *end, kMarkMagic, sizeof kMarkMagic) != 0) return std::nullopt;
    return read_u32(payload + *end + sizeof kMarkMagic);
}

std::optional<Decoded> decode(const char* bytes, size_t received) {
    if (received < 4) return std::nullopt;
    const uint32_t size_field = read_u32(bytes);
    const bool awaited = (size_field & kAwaitsAnswerFlag) != 0;
    const size_t payload_size = size_field & ~kAwaitsAnswerFlag;
    const size_t token_size = awaited ? lk_reply::kTokenSize : 0;
    // The bytes received must match exactly, so a cut record and one with trailing bytes are both
    // refused.
    if (payload_size == 0 || payload_size + token_size > kMaxPayloadSize ||
        received != 4 + payload_size + token_size) {
        return std::nullopt;
    }
    Decoded record;
    record.request = deserialize_from_ipc(bytes + 4, payload_size);
    // A null handle counts as a failed parse; the request is freed here because the caller gets no
    // record to release.
    if (record.request.msg_handle == nullptr) {
        free_ipc_msg_data(record.request);
        return std::nullopt;
    }
    if (awaited) {
        record.token.emplace();
        std::memcpy(record.token->data(), bytes + 4 + payload_size, token_size);
    }
    return record;
}

}  // namespace lk_record
