/*
 * Turns a launch into one flat byte string and back, and puts the kind byte in front of single
 * messages. Both directions walk the same order: arguments, working directory, environment. The
 * encoder adds up the size and refuses before it builds anything; the decoder checks each length
 * and count against the bytes left and gives a launch only when the input is used up exactly.
 */
#include "LaunchWire.h"

#include <stdexcept>

namespace lk_launch {

namespace {

// Lowest byte first whatever the host's byte order: 258 becomes 02 01 00 00. Bits above the 32nd
// would be lost, but encode_launch has bounded every size and count by then.
void append_u32(std::string& out, size_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void append_field(std::string& out, const std::string& field) {
    append_u32(out, field.size());
    out += field;
}

// Reads the encoded fields in order; any read past the end fails them all.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}

    std::optional<uint32_t> u32() {
        // at_ never passes the size, so this subtraction cannot wrap; comparing at_ + size instead
        // could overflow.
        if (bytes_.size() - at_ < 4) return std::nullopt;
        uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += 4;
        return value;
    }

    std::optional<std::string> field() {
        const std::optional<uint32_t> size = u32();
        if (!size || bytes_.size() - at_ < *size) return std::nullopt;
        std::string out = bytes_.substr(at_, *size);
        at_ += *size;
        return out;
    }

    // A count of fields, each of which takes at least four bytes.
    std::optional<uint32_t> count() {
        const std::optional<uint32_t> n = u32();
        // Checked before fields reserves room: with 8 bytes left a count of 3 is refused, so a
        // huge count cannot force a huge allocation.
        if (!n || *n > (bytes_.size() - at_) / 4) return std::nullopt;
        return n;
    }

    bool fields(std::vector<std::string>& out) {
        const std::optional<uint32_t> n = count();
        if (!n) return false;
        out.reserve(*n);
        for (uint32_t i = 0; i < *n; ++i) {
            std::optional<std::string> item = field();
            if (!item) return false;
            out.push_back(std::move(*item));
        }
        return true;
    }

    bool at_end() const { return at_ == bytes_.size(); }

private:
    // Only a reference: the bytes must outlive the reader.
    const std::string& bytes_;
    size_t at_ = 0;
};

}  // namespace

std::string encode_launch(const LaunchData& launch) {
    // 12 is three u32: both counts and the length of cwd. One argument "a", cwd "/" and no
    // environment take 12 + 1 + 5 = 18 bytes.
    size_t size = 12 + launch.cwd.size();
    for (const std::string& arg : launch.argv) size += 4 + arg.size();
    for (const std::string& entry : launch.environment) size += 4 + entry.size();
    if (size > kMaxLaunchSize) {
        throw std::length_error("the launch takes " + std::to_string(size) + " bytes, more than " +
                                std::to_string(kMaxLaunchSize));
    }
    std::string out;
    out.reserve(size);
    append_u32(out, launch.argv.size());
    for (const std::string& arg : launch.argv) append_field(out, arg);
    append_field(out, launch.cwd);
    append_u32(out, launch.environment.size());
    for (const std::string& entry : launch.environment) append_field(out, entry);
    return out;
}

std::optional<LaunchData> decode_launch(const std::string& bytes) {
    Reader reader(bytes);
    LaunchData launch;
    if (!reader.fields(launch.argv)) return std::nullopt;
    std::optional<std::string> cwd = reader.field();
    if (!cwd) return std::nullopt;
    launch.cwd = std::move(*cwd);
    if (!reader.fields(launch.environment) || !reader.at_end()) return std::nullopt;
    return launch;
}

std::string message(Kind kind, const std::string& bytes) {
    std::string out;
    out.reserve(1 + bytes.size());
    out.push_back(static_cast<char>(kind));
    out += bytes;
    return out;
}

}  // namespace lk_launch
