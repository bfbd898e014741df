#include "SharedKey.h"

#include <sys/msg.h>

#include <cstring>

#include "Record.h"

namespace lk_shared_key {

namespace {

constexpr char kMarkMagic[4] = {'L', 'K', 'n', 'm'};
constexpr size_t kMarkSize = sizeof kMarkMagic + 4;
constexpr uint32_t kSideQueuePrefix = 0x35000000u;

uint32_t read_u32(const char* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Where the handle and the data end, or none when the payload is shorter
// than its lengths say.
std::optional<size_t> end_of_request(const char* payload, size_t size) {
    if (size < 8) return std::nullopt;
    const size_t handle_size = read_u32(payload);
    if (handle_size > size - 8) return std::nullopt;
    const size_t data_size = read_u32(payload + 4 + handle_size);
    if (data_size > size - 8 - handle_size) return std::nullopt;
    return 8 + handle_size + data_size;
}

}  // namespace

uint32_t name_hash(const char* name) {
    uint32_t hash = 2166136261u;
    for (const char* p = name; *p != '\0'; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 16777619u;
    }
    return hash;
}

key_t side_queue_key(key_t main_key, uint32_t hash) {
    const uint32_t main_bits = static_cast<uint32_t>(main_key) & 0xFFFFu;
    return static_cast<key_t>(kSideQueuePrefix | (main_bits << 8) | (hash & 0xFFu));
}

void mark_record(std::string& record, uint32_t hash) {
    if (record.size() < 4) return;
    const uint32_t size_field = read_u32(record.data());
    const bool awaited = (size_field & kAwaitsAnswerFlag) != 0;
    const size_t payload_size = size_field & ~kAwaitsAnswerFlag;
    const size_t limit = awaited ? kMaxAwaitedPayloadSize : kMaxPayloadSize;
    if (payload_size > limit || limit - payload_size < kMarkSize || record.size() < 4 + payload_size) return;
    char mark[kMarkSize];
    std::memcpy(mark, kMarkMagic, sizeof kMarkMagic);
    std::memcpy(mark + sizeof kMarkMagic, &hash, 4);
    record.insert(4 + payload_size, mark, kMarkSize);
    const uint32_t marked_size = static_cast<uint32_t>(payload_size + kMarkSize) | (size_field & kAwaitsAnswerFlag);
    std::memcpy(record.data(), &marked_size, 4);
}

std::optional<uint32_t> mark_of_record(const char* record, size_t received) {
    if (received < 4) return std::nullopt;
    const size_t payload_size = read_u32(record) & ~kAwaitsAnswerFlag;
    if (payload_size > received - 4) return std::nullopt;
    return mark_of_payload(record + 4, payload_size);
}

std::optional<uint32_t> mark_of_payload(const char* payload, size_t size) {
    const std::optional<size_t> end = end_of_request(payload, size);
    if (!end || size - *end != kMarkSize) return std::nullopt;
    if (std::memcmp(payload + *end, kMarkMagic, sizeof kMarkMagic) != 0) return std::nullopt;
    return read_u32(payload + *end + sizeof kMarkMagic);
}

std::string describe_sharing(key_t main_key, uint32_t hash) {
    bool own_side_queue = false;
    int others = 0;
    for (uint32_t low = 0; low <= 0xFF; ++low) {
        if (::msgget(side_queue_key(main_key, low), 0) == -1) continue;
        if (low == (hash & 0xFFu)) {
            own_side_queue = true;
        } else {
            ++others;
        }
    }
    if (own_side_queue) {
        return "shared with another running name, whose primary forwards this name's requests to its side queue";
    }
    if (others > 0) return "shared with " + std::to_string(others) + " other running name(s), whose requests are forwarded";
    return "";
}

}  // namespace lk_shared_key
