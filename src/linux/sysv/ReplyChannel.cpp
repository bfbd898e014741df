#include "ReplyChannel.h"

#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "utf8.h"
#include "UniqueFd.h"

namespace lk_reply {

namespace {

using namespace std::chrono_literals;

// How often a waiting secondary asks whether its request was lost, and so
// how late at most it notices a primary that released without answering.
constexpr auto kLivenessInterval = 50ms;
constexpr int kListenBacklog = 8;
constexpr int kBindAttempts = 8;
constexpr char kNamePrefix[] = "lonekeep-answer-";

// "\0lonekeep-answer-" + the token in hex: a name in the abstract namespace,
// which belongs to no directory and vanishes with the last descriptor.
sockaddr_un address_of(const ReplyToken& token, socklen_t& length) {
    static constexpr char kHex[] = "0123456789abcdef";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    char* at = address.sun_path + 1;
    std::memcpy(at, kNamePrefix, sizeof kNamePrefix - 1);
    at += sizeof kNamePrefix - 1;
    for (const unsigned char byte : token) {
        *at++ = kHex[byte >> 4];
        *at++ = kHex[byte & 0xF];
    }
    length = static_cast<socklen_t>(at - reinterpret_cast<char*>(&address));
    return address;
}

bool peer_credentials(int fd, ucred& peer) {
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer;
}

// Anyone may connect to a name in the abstract namespace, and anyone may
// bind a name that a killed secondary left free: both ends check who is on
// the other side, as the kernel saw it.
bool peer_is_this_user(int fd) {
    ucred peer{};
    return peer_credentials(fd, peer) && peer.uid == ::geteuid();
}

bool peer_is_primary(int fd, pid_t primary_pid) {
    ucred peer{};
    if (!peer_credentials(fd, peer) || peer.uid != ::geteuid()) return false;
    return primary_pid <= 0 || peer.pid == primary_pid;
}

void fill_random(ReplyToken& token) {
    size_t filled = 0;
    while (filled < token.size()) {
        const ssize_t got = ::getrandom(token.data() + filled, token.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
    }
}

// A descriptor that becomes readable when the process ends (zombies
// included), or -1 on kernels without pidfd_open.
int open_process_exit_fd(pid_t pid) {
#ifdef SYS_pidfd_open
    if (pid > 0) return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    (void)pid;
    return -1;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool expired(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Milliseconds to wait in poll() until deadline, at most cap (-1: forever).
int poll_timeout(const Deadline& deadline, std::optional<std::chrono::milliseconds> cap) {
    if (!deadline) return cap ? static_cast<int>(cap->count()) : -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    const auto bounded = std::max(left, 0ms);
    return static_cast<int>(cap ? std::min(bounded, *cap).count() : bounded.count());
}

Answer parse_answer(const unsigned char* message, size_t size) {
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
        answer.text.emplace(reinterpret_cast<const char*>(message + 1), size - 1);
        break;
    case AnswerKind::gone:
        break;
    }
    return answer;
}

}  // namespace

Deadline deadline_after(int timeout_ms) {
    if (timeout_ms < 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

std::string answer_text_utf8(const wchar_t* text) {
    std::string out;
    if (text != nullptr) {
        lk_utf8::encode(text, out, lk_utf8::Flawed::replace, lk_utf8::Wide::utf32, kMaxAnswerSize);
    }
    return out;
}

void deliver_answer(const ReplyToken& token, AnswerKind kind, const std::string& text) noexcept {
    // Non-blocking: a secondary that stopped reading (or is stopped) has a
    // full backlog or buffer, and the primary must not wait for it.
    const UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() == -1) return;
    socklen_t length = 0;
    const sockaddr_un address = address_of(token, length);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return;
    if (!peer_is_this_user(fd.get())) return;

    unsigned char message[1 + kMaxAnswerSize];
    message[0] = static_cast<unsigned char>(kind);
    const size_t text_size = kind == AnswerKind::handled_with_text ? std::min(text.size(), kMaxAnswerSize) : 0;
    std::memcpy(message + 1, text.data(), text_size);
    ::send(fd.get(), message, 1 + text_size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

AnswerListener::AnswerListener() {
    // Not inherited by children the secondary starts: they would keep the
    // name alive after the secondary's death.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ == -1) throw std::system_error(errno, std::generic_category(), "socket");
    try {
        for (int attempt = 1;; ++attempt) {
            fill_random(token_);
            socklen_t length = 0;
            const sockaddr_un address = address_of(token_, length);
            if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
            if (errno != EADDRINUSE || attempt == kBindAttempts) {
                throw std::system_error(errno, std::generic_category(), "bind");
            }
        }
        if (::listen(fd_, kListenBacklog) != 0) throw std::system_error(errno, std::generic_category(), "listen");
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

AnswerListener::~AnswerListener() { ::close(fd_); }

Answer AnswerListener::wait(const Deadline& deadline, pid_t primary_pid,
                            const std::function<bool()>& request_lost) {
    const UniqueFd primary_exit(open_process_exit_fd(primary_pid));
    const bool has_exit_fd = primary_exit.get() != -1;
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {primary_exit.get(), POLLIN, 0}};
        const int ready = ::poll(fds, has_exit_fd ? 2 : 1, poll_timeout(deadline, kLivenessInterval));
        if (ready == -1 && errno != EINTR) return Answer{};
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            if (auto answer = take_answer(primary_pid, deadline)) return *answer;
        }
        const bool primary_ended = has_exit_fd ? ready > 0 && fds[1].revents != 0
                                               : primary_pid > 0 && !process_exists(primary_pid);
        if (primary_ended || request_lost() || expired(deadline)) {
            // An answer given just before the end is still waiting to be taken.
            if (auto answer = take_answer(primary_pid, Clock::now())) return *answer;
            return Answer{};
        }
    }
}

// Takes the connections waiting on the listener; the first from the
// primary decides. Others (another user's or process's) are hung up on.
std::optional<Answer> AnswerListener::take_answer(pid_t primary_pid, const Deadline& deadline) {
    for (;;) {
        const UniqueFd connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection.get() == -1) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return std::nullopt;
        }
        if (!peer_is_primary(connection.get(), primary_pid)) continue;

        // The primary writes right after it connected; should it die in
        // between, the connection ends and the answer is "gone".
        pollfd pfd{connection.get(), POLLIN, 0};
        while (::poll(&pfd, 1, poll_timeout(deadline, std::nullopt)) == -1 && errno == EINTR) {
        }
        unsigned char message[1 + kMaxAnswerSize];
        const ssize_t size = ::recv(connection.get(), message, sizeof message, MSG_DONTWAIT);
        if (size <= 0) return Answer{};
        return parse_answer(message, static_cast<size_t>(size));
    }
}

}  // namespace lk_reply
