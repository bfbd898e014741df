// Internal to Lonekeep, not API: a short, stable stand-in for a name that
// does not fit where it must go (a file name, a socket address).
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kNameHashLength = 16;  // 64 bits in hex

// FNV-1a over the bytes, in hex: the same value in every build, on every
// machine, so every launch under a name finds the same file.
std::string name_hash_hex(const std::string& name);
