#include "utf8.h"

namespace lk_utf8 {

namespace {

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
bool is_high_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(uint32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }
bool is_scalar_value(uint32_t cp) { return cp <= kMaxCodePoint && !is_surrogate(cp); }
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

size_t encoded_size(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// cp must be at most kMaxCodePoint.
void append_utf8(std::string& out, uint32_t cp) {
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

void append_wide(std::wstring& out, uint32_t cp, Wide form) {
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
Step read_utf8(const std::string& text, size_t& pos, uint32_t& cp) {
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

// Reads the code point at text[pos] and moves pos past it. In either form a
// high surrogate followed by a low one gives the one code point the pair
// encodes; any other element is taken as it is (a wchar_t holds values above
// 0xFFFF too), a lone surrogate included. truncated: in utf16 form, a high
// surrogate ends the text.
Step read_wide(std::wstring_view text, size_t& pos, Wide form, uint32_t& cp) {
    cp = static_cast<uint32_t>(text[pos++]);
    if (!is_high_surrogate(cp)) return Step::ok;
    if (pos == text.size()) return form == Wide::utf16 ? Step::truncated : Step::ok;
    const auto low = static_cast<uint32_t>(text[pos]);
    if (is_low_surrogate(low)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++pos;
    }
    return Step::ok;
}

// Whether the policy lets cp, which is not a scalar value, through as it is.
bool kept_as_it_is(uint32_t cp, Flawed flawed) {
    return flawed == Flawed::keep_surrogates && is_surrogate(cp);
}

}  // namespace

Step encode(std::wstring_view text, std::string& out, Flawed flawed, Wide form, size_t max_bytes) {
    size_t pos = 0;
    while (pos < text.size()) {
        uint32_t cp = 0;
        if (read_wide(text, pos, form, cp) == Step::truncated) return Step::truncated;
        if (!is_scalar_value(cp) && !kept_as_it_is(cp, flawed)) {
            if (flawed != Flawed::replace) return Step::ill_formed;
            cp = kReplacementCharacter;
        }
        if (out.size() + encoded_size(cp) > max_bytes) return Step::ok;
        append_utf8(out, cp);
    }
    return Step::ok;
}

Step decode(const std::string& text, std::wstring& out, Wide form) {
    size_t pos = 0;
    while (pos < text.size()) {
        uint32_t cp = 0;
        const Step step = read_utf8(text, pos, cp);
        if (step != Step::ok) return step;
        append_wide(out, cp, form);
    }
    return Step::ok;
}

}  // namespace lk_utf8
