// Internal to Lonekeep, not API: how one answer travels from the primary to
// the one secondary that waits for it. The waiting secondary listens on a
// Unix socket of its own in the abstract namespace (the kernel removes it
// with the process, so a killed secondary leaves nothing behind); its name
// is a random token that rides along in the request. The primary connects,
// checks that the listener belongs to its own user, writes one message and
// hangs up; the secondary takes answers only from the primary's process.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lk_reply {

using Clock = std::chrono::steady_clock;
// No value: wait as long as the primary lives.
using Deadline = std::optional<Clock::time_point>;

// The same limit as a request's payload.
constexpr size_t kMaxAnswerSize = 7168;
constexpr size_t kTokenSize = 8;
using ReplyToken = std::array<unsigned char, kTokenSize>;

// The first byte of an answer message; text follows only handled_with_text.
enum class AnswerKind : uint8_t { unhandled = 0, handled = 1, handled_with_text = 2, gone = 3 };

// What a waiting secondary learns: outcome 1 handled (text: the answer, if
// the callback gave one), 0 no callback for the handle, -1 anything else.
struct Answer {
    int outcome = -1;
    std::optional<std::string> text;  // UTF-8
};

Deadline deadline_after(int timeout_ms);

// UTF-8 form of an answer text: values that are not Unicode scalar values
// become U+FFFD, and the text is cut before the first character that would
// take it past kMaxAnswerSize bytes.
std::string answer_text_utf8(const wchar_t* text);

// Primary side. Connects to the secondary listening under token and writes
// the answer, unless the listener belongs to another user. Never blocks and
// never throws: a secondary that is gone, full or not reading loses its
// answer, nobody else.
void deliver_answer(const ReplyToken& token, AnswerKind kind, const std::string& text = std::string()) noexcept;

// Secondary side: the socket an answer comes to, listening from construction
// to destruction under a fresh token. Throws std::system_error when no
// socket can be had.
class AnswerListener {
public:
    AnswerListener();
    ~AnswerListener();
    AnswerListener(const AnswerListener&) = delete;
    AnswerListener& operator=(const AnswerListener&) = delete;

    const ReplyToken& token() const { return token_; }

    // Waits until deadline for the answer of the process primary_pid (0:
    // unknown, then any process of this user may answer). Gives up at once
    // when that process ends, or when request_lost() says the request can
    // no longer be answered (asked every 50 ms at most).
    Answer wait(const Deadline& deadline, pid_t primary_pid, const std::function<bool()>& request_lost);

private:
    std::optional<Answer> take_answer(pid_t primary_pid, const Deadline& deadline);

    int fd_ = -1;
    ReplyToken token_{};
};

}  // namespace lk_reply
