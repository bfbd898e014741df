// A digest of a launch's arguments, which the launch peer reports and the
// launch tests compute: many or long arguments are compared whole without
// printing them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lktest {

// FNV-1a over each argument's length (4 bytes) and bytes, in hex.
inline std::string launch_digest(const std::vector<std::string>& args) {
    uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (const std::string& arg : args) {
        for (int shift = 0; shift < 32; shift += 8) mix(static_cast<unsigned char>(arg.size() >> shift));
        for (const char c : arg) mix(static_cast<unsigned char>(c));
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

// Hex of bytes, so that any argument fits on one output line.
inline std::string hex_of(const std::string& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    return out;
}

// The arguments a launch peer generates: count arguments of size bytes each
// ("a0", "a1", ... when size is 0).
inline std::vector<std::string> generated_args(int count, size_t size) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(size == 0 ? "a" + std::to_string(i) : std::string(size, static_cast<char>('a' + i % 26)));
    }
    return out;
}

}  // namespace lktest
