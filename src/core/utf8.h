// Internal to Lonekeep, not API: the one UTF-8 codec. Every conversion between
// UTF-8 and wide text in the library, the tool, the Python module and the
// tests goes through encode and decode below; callers that must treat flawed
// text differently say so with an explicit policy argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lk_utf8 {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kReplacementCharacter = 0xFFFD;

// How wide text holds code points. utf32: one code point per wchar_t. utf16:
// UTF-16 code units, a surrogate pair for a code point above U+FFFF.
enum class Wide { utf32, utf16 };

// The library's wide text: whatever one wchar_t can hold, so utf32 where it
// has 32 bits (Linux) and utf16 where it has 16 (Windows). The exported
// string_to_wstring and wstring_to_string use utf16 everywhere.
constexpr Wide kPlatformWide = sizeof(wchar_t) >= 4 ? Wide::utf32 : Wide::utf16;

// What the encoder does with an element that is not a Unicode scalar value.
enum class Flawed {
    fail,             // stop at it (the wire format, the UTF-16 helper)
    replace,          // write U+FFFD instead (answers)
    keep_surrogates,  // write a lone surrogate as three bytes, stop at anything else (window titles)
};

// ok: the whole text was converted. truncated: the text ends inside a
// sequence (a UTF-8 sequence, or a UTF-16 pair) that is well formed so far.
// ill_formed: a flaw the policy does not let through. On both failures the
// output holds everything converted before the place where it stopped.
enum class Step { ok, truncated, ill_formed };

namespace detail {

inline bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
inline bool is_high_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }
inline bool is_scalar_value(uint32_t cp) { return cp <= kMaxCodePoint && !is_surrogate(cp); }
inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

inline size_t encoded_size(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// cp must be at most kMaxCodePoint.
inline void append_utf8(std::string& out, uint32_t cp) {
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

inline void append_wide(std::wstring& out, uint32_t cp, Wide form) {
    if (form == Wide::utf16 && cp > 0xFFFF) {
        cp -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (cp >> 10));
        out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<wchar_t>(cp);
    }
}

// Reads the UTF-8 sequence at text[pos]. On ok, cp holds the scalar value
// and pos has moved past it. Over-long forms, surrogates and values above
// U+10FFFF are ill formed.
inline Step read_utf8(const std::string& text, size_t& pos, uint32_t& cp) {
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

// Reads the code point at text[pos] and moves pos past it. In utf16 form a
// surrogate pair gives one code point; any other element is taken as it is
// (a wchar_t holds values above 0xFFFF too). truncated: a high surrogate
// ends the text.
inline Step read_wide(std::wstring_view text, size_t& pos, Wide form, uint32_t& cp) {
    cp = static_cast<uint32_t>(text[pos++]);
    if (form != Wide::utf16 || !is_high_surrogate(cp)) return Step::ok;
    if (pos == text.size()) return Step::truncated;
    const auto low = static_cast<uint32_t>(text[pos]);
    if (is_low_surrogate(low)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++pos;
    }
    return Step::ok;
}

// Whether the policy lets cp, which is not a scalar value, through as it is.
inline bool kept_as_it_is(uint32_t cp, Flawed flawed) {
    return flawed == Flawed::keep_surrogates && is_surrogate(cp);
}

}  // namespace detail

// Appends the UTF-8 form of text to out. Elements that are not Unicode
// scalar values (negative ones included) are treated as flawed says. Stops,
// with ok, before the first code point that would take out past max_bytes.
inline Step encode(std::wstring_view text, std::string& out, Flawed flawed, Wide form = kPlatformWide,
                   size_t max_bytes = std::string::npos) {
    size_t pos = 0;
    while (pos < text.size()) {
        uint32_t cp = 0;
        if (detail::read_wide(text, pos, form, cp) == Step::truncated) return Step::truncated;
        if (!detail::is_scalar_value(cp) && !detail::kept_as_it_is(cp, flawed)) {
            if (flawed != Flawed::replace) return Step::ill_formed;
            cp = kReplacementCharacter;
        }
        if (out.size() + detail::encoded_size(cp) > max_bytes) return Step::ok;
        detail::append_utf8(out, cp);
    }
    return Step::ok;
}

// Appends the code points of the UTF-8 text to out in the given form. Any
// flaw (over-long forms, surrogates, values above U+10FFFF, stray bytes)
// stops the decoding; the caller decides what a failure means.
inline Step decode(const std::string& text, std::wstring& out, Wide form = kPlatformWide) {
    size_t pos = 0;
    while (pos < text.size()) {
        uint32_t cp = 0;
        const Step step = detail::read_utf8(text, pos, cp);
        if (step != Step::ok) return step;
        detail::append_wide(out, cp, form);
    }
    return Step::ok;
}

}  // namespace lk_utf8
