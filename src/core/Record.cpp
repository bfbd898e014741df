#include "Record.h"

#include <cstring>
#include <stdexcept>

#include "utils.h"

namespace lk_record {

namespace {

struct PayloadGuard {
    SerializedIPCBuffer buffer;
    ~PayloadGuard() { free_serialized_ipc_buffer(buffer); }
};

void append_u32(std::string& out, uint32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

}  // namespace

std::string encode(const IPCMsgData& msg, const std::optional<lk_reply::ReplyToken>& token) {
    const PayloadGuard payload{serialize_for_ipc(msg)};
    const size_t size = payload.buffer.size;
    const size_t limit = token ? kMaxAwaitedPayloadSize : kMaxPayloadSize;
    if (size > limit) {
        throw std::length_error("the request is larger than " + std::to_string(limit) + " bytes");
    }
    std::string record;
    record.reserve(4 + size + (token ? token->size() : 0));
    append_u32(record, static_cast<uint32_t>(size) | (token ? kAwaitsAnswerFlag : 0));
    record.append(payload.buffer.data, size);
    if (token) record.append(reinterpret_cast<const char*>(token->data()), token->size());
    return record;
}

std::optional<Decoded> decode(const char* bytes, size_t received) {
    if (received < 4) return std::nullopt;
    uint32_t size_field;
    std::memcpy(&size_field, bytes, sizeof size_field);
    const bool awaited = (size_field & kAwaitsAnswerFlag) != 0;
    const size_t payload_size = size_field & ~kAwaitsAnswerFlag;
    const size_t token_size = awaited ? lk_reply::kTokenSize : 0;
    if (payload_size == 0 || payload_size + token_size > kMaxPayloadSize ||
        received != 4 + payload_size + token_size) {
        return std::nullopt;
    }
    Decoded record;
    record.request = deserialize_from_ipc(bytes + 4, payload_size);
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
