/*
 * Carries an answer across the connection: text becomes UTF-8, travels behind one kind byte, and
 * is split from it again on arrival.
 */
#include "Answer.h"

#include <algorithm>

#include "utf8.h"

namespace lk_reply {

Deadline deadline_after(int timeout_ms) {
    if (timeout_ms < 0) return Deadline();
    return Deadline::after(std::chrono::milliseconds(timeout_ms));
}

std::string answer_text_utf8(const wchar_t* text) {
    std::string out;
    if (text != nullptr) {
        lk_utf8::encode(text, out, lk_utf8::Flawed::replace, lk_utf8::kPlatformWide, kMaxAnswerSize);
    }
    return out;
}

std::string encode_answer(AnswerKind kind, const std::string& text) {
    std::string message(1, static_cast<char>(kind));
    // The cut counts bytes, not characters; text from answer_text_utf8 already fits. Text passed
    // with another kind is dropped.
    if (kind == AnswerKind::handled_with_text) message.append(text, 0, std::min(text.size(), kMaxAnswerSize));
    return message;
}

Answer decode_answer(const unsigned char* message, size_t size) {
    Answer answer;
    if (size == 0) return answer;
    switch (static_cast<AnswerKind>(message[0])) {
    case AnswerKind::unhandled:
        answer.outcome = 0;
        break;
    case AnswerKind::handled:
        answer.outcome = 1;
        break;
    case AnswerKind::handled_with_text:
        answer.outcome = 1;
        // A 6-byte message gives 5 bytes of text; the kind byte alone gives an empty text, which
        // still differs from no text.
        answer.text.emplace(reinterpret_cast<const char*>(message + 1), size - 1);
        break;
    case AnswerKind::gone:
        break;
    }
    return answer;
}

}  // namespace lk_reply
