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

// How wide text holds code points. utf32: one code point per wchar_t, the
// library's wide text everywhere; read tolerantly, so that a valid surrogate
// pair (as string_to_wstring writes one) counts as the one code point it
// encodes. utf16: UTF-16 code units, used only by the exported
// string_to_wstring and wstring_to_string.
enum class Wide { utf32, utf16 };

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

// Appends the UTF-8 form of text to out. Elements that are not Unicode
// scalar values (negative ones included) are treated as flawed says. Stops,
// with ok, before the first code point that would take out past max_bytes.
Step encode(std::wstring_view text, std::string& out, Flawed flawed, Wide form = Wide::utf32,
            size_t max_bytes = std::string::npos);

// Appends the code points of the UTF-8 text to out in the given form. Any
// flaw (over-long forms, surrogates, values above U+10FFFF, stray bytes)
// stops the decoding; the caller decides what a failure means.
Step decode(const std::string& text, std::wstring& out, Wide form = Wide::utf32);

}  // namespace lk_utf8
