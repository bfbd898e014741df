// Internal to Lonekeep, not API: what a waiting secondary can learn about its
// request, and how long it waits (Deadline.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Deadline.h"

namespace lk_reply {

using lk_time::Clock;
// None: wait as long as the primary lives.
using lk_time::Deadline;

// The same limit as a request's payload.
constexpr size_t kMaxAnswerSize = 7168;

// The first byte of an answer message; text follows only handled_with_text.
// The values travel between builds of the library and never change.
enum class AnswerKind : uint8_t { unhandled = 0, handled = 1, handled_with_text = 2, gone = 3 };

// What a waiting secondary learns: outcome 1 handled (text: the answer, if
// the callback gave one), 0 no callback for the handle, -1 anything else.
struct Answer {
    int outcome = -1;
    std::optional<std::string> text;  // UTF-8
};

// No deadline for a negative timeout.
Deadline deadline_after(int timeout_ms);
inline bool expired(const Deadline& deadline) { return deadline.expired(); }

// UTF-8 form of an answer text: values that are not Unicode scalar values
// become U+FFFD, and the text is cut before the first character that would
// take it past kMaxAnswerSize bytes.
std::string answer_text_utf8(const wchar_t* text);

// The answer message as it travels: the kind's byte, then the text for
// handled_with_text (cut to kMaxAnswerSize).
std::string encode_answer(AnswerKind kind, const std::string& text);
// The answer a message carries; an empty or unknown one is outcome -1.
Answer decode_answer(const unsigned char* message, size_t size);

}  // namespace lk_reply
