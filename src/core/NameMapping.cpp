/*
 * Makes a fixed-length hash of a name and shortens an escaped name between escapes.
 */
#include "NameMapping.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace lk_names {

std::string stable_hash(const std::string& name) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char hex[kHashLength + 1];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
    return hex;
}

std::string cut_outside_escapes(const std::string& escaped, size_t limit) {
    if (escaped.size() <= limit) return escaped;
    size_t end = limit;
    const size_t percent = end > 0 ? escaped.rfind('%', end - 1) : std::string::npos;
    // An escape takes three characters: "ab%2Fc" cut at 4 has its last % at 2, and 2 + 3 > 4, so
    // "ab" remains; cut at 5 it keeps "ab%2F".
    if (percent != std::string::npos && percent + 3 > end) end = percent;
    return escaped.substr(0, end);
}

}  // namespace lk_names
