// Internal to the fuzz harnesses, not API: building and reading the length
// fields of the request payload.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace fuzzwire {

inline uint32_t read_u32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

inline std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// A payload with an empty handle and data as its data bytes.
inline std::string payload_of(const std::string& data) {
    return u32(0) + u32(static_cast<uint32_t>(data.size())) + data;
}

}  // namespace fuzzwire
