/*
 * Derives side queue keys and finds who shares a main key by probing all 256 possible low bytes;
 * msgget without IPC_CREAT creates nothing.
 */
#include "SharedKey.h"

#include <sys/msg.h>

namespace lk_shared_key {

namespace {

constexpr uint32_t kSideQueuePrefix = 0x35000000u;

}  // namespace

uint32_t name_hash(const char* name) {
    uint32_t hash = 2166136261u;
    for (const char* p = name; *p != '\0'; ++p) {
        // The cast keeps bytes from 0x80 up from sign-extending into the hash's upper bits.
        hash ^= static_cast<unsigned char>(*p);
        hash *= 16777619u;
    }
    return hash;
}

key_t side_queue_key(key_t main_key, uint32_t hash) {
    const uint32_t main_bits = static_cast<uint32_t>(main_key) & 0xFFFFu;
    // Main key 0x1234ABCD and hash 0xEF give 0x35ABCDEF; hashes with equal low bytes get the same
    // key.
    return static_cast<key_t>(kSideQueuePrefix | (main_bits << 8) | (hash & 0xFFu));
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
    // This name's own side queue takes precedence: other sharers then go unmentioned.
    if (own_side_queue) {
        return "shared with another running name, whose primary forwards this name's requests to its side queue";
    }
    if (others > 0) return "shared with " + std::to_string(others) + " other running name(s), whose requests are forwarded";
    return "";
}

}  // namespace lk_shared_key
