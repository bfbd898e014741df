/*
 * Hashes a name byte by byte into fixed-width, zero-padded hex.
 */
#include "NameHash.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

std::string name_hash_hex(const std::string& name) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        // Without the cast, a negative char would sign-extend into the upper bits.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char hex[kNameHashLength + 1];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
    return hex;
}
