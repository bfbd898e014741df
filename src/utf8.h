// Internal to Lonekeep, not API: UTF-8 encoding and decoding of one code
// point, shared by the wire format, window titles and the Python module.
#pragma once

#include <cstdint>
#include <string>

namespace lk_utf8 {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// cp must be at most kMaxCodePoint.
inline void append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

enum class Step { ok, truncated, ill_formed };

// Decodes the UTF-8 sequence at text[pos]. On ok, cp holds the scalar value and
// pos has moved past it. "truncated" means the input ends inside a sequence
// that is well formed so far. Over-long forms, surrogates and values above
// U+10FFFF are ill formed.
inline Step next_code_point(const std::string& text, size_t& pos, uint32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        cp = lead;
        ++pos;
        return Step::ok;
    }
    size_t length;
    unsigned char second_min = 0x80, second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) second_min = 0xA0;  // over-long
        if (lead == 0xED) second_max = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) second_min = 0x90;  // over-long
        if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
        return Step::ill_formed;
    }
    for (size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return Step::truncated;
        const auto b = static_cast<unsigned char>(text[pos + i]);
        const bool in_range = i == 1 ? (b >= second_min && b <= second_max) : is_continuation(b);
        if (!in_range) return Step::ill_formed;
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += length;
    return Step::ok;
}

// Decodes the whole of text, one code point per wchar_t. False, with out
// holding what came before, when any sequence is flawed or cut off.
inline bool decode(const std::string& text, std::wstring& out) {
    size_t pos = 0;
    while (pos < text.size()) {
        uint32_t cp = 0;
        if (next_code_point(text, pos, cp) != Step::ok) return false;
        out += static_cast<wchar_t>(cp);
    }
    return true;
}

}  // namespace lk_utf8
