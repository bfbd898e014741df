// Internal to Lonekeep, not API: what the platforms share in mapping an
// application name to the name of a lock file or kernel object: a hash that
// keeps long names apart once they are cut, and a cut that never splits an
// escape. Each platform escapes what its names forbid.
#pragma once

#include <cstddef>
#include <string>

namespace lk_names {

constexpr size_t kHashLength = 16;  // 64 bits in hex

// FNV-1a over the bytes, in hex: the same value in every build, on every
// machine, so every launch under a name finds the same lock.
std::string stable_hash(const std::string& name);

// escaped cut to at most limit characters, never inside a %XX escape.
std::string cut_outside_escapes(const std::string& escaped, size_t limit);

}  // namespace lk_names
