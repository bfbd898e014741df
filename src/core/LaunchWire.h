// Internal to Lonekeep, not API: what a forwarded launch says on its
// conversation. Builds of the library on either side read it, so the values
// never change.
//
// The secondary sends an awaited request named kLaunchHandle. A primary
// without a launch handler (or built before launches) answers it like any
// unknown request, "unhandled", and the secondary falls back. A primary with
// one says kReady on the request's connection; the secondary sends the
// launch (kBody messages, then kBodyEnd); the primary streams kStdout and
// kStderr messages and ends with kExit. A hang-up anywhere ends the launch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lk_launch {

// The request that opens a launch; no application registers it.
constexpr const char* kLaunchHandle = "lonekeep.launch";

// The first byte of each message. Answer kinds (0-3) keep their meaning.
enum class Kind : uint8_t {
    ready = 0x10,     // primary: send the launch
    out = 0x11,       // primary: bytes for the secondary's stdout
    err = 0x12,       // primary: bytes for the secondary's stderr
    exit = 0x13,      // primary: one byte, the exit status; the end
    body = 0x20,      // secondary: the next part of the launch
    body_end = 0x21,  // secondary: the launch is whole
};

// Arguments, working directory and environment together, at most this many
// bytes encoded: a primary never holds more for one launch.
constexpr size_t kMaxLaunchSize = 16 * 1024 * 1024;

struct LaunchData {
    std::vector<std::string> argv;  // argv[0] included; bytes
    std::string cwd;
    std::vector<std::string> environment;  // "NAME=value" entries
};

// Length-prefixed (u32 little-endian) fields: argc, each argument, the
// working directory, the count of entries, each entry. Raises
// std::length_error past kMaxLaunchSize.
std::string encode_launch(const LaunchData& launch);
// Empty for bytes that are not one whole launch.
std::optional<LaunchData> decode_launch(const std::string& bytes);

// A message: its kind's byte, then the bytes.
std::string message(Kind kind, const std::string& bytes = std::string());

}  // namespace lk_launch
