#include "ReplyChannel.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "PeerCredentials.h"
#include "SeqpacketConversation.h"
#include "SocketChannel.h"
#include "WaitingSends.h"

namespace lk_sysv {

using lk_reply::Answer;
using lk_reply::AnswerKind;
using lk_reply::Clock;
using lk_reply::Deadline;
using lk_reply::ReplyToken;

namespace {

using namespace std::chrono_literals;

// How often a waiting secondary asks whether its request was lost, and so
// how late at most it notices a primary that ended before it connected.
// Also how often a wait looks whether a release or the caller ends it.
constexpr auto kLivenessInterval = lk_reply::kWaitCheckInterval;
// Connections that wait to be taken. Another user can fill them (the name is
// readable in /proc/net/unix): the primary then tries again for a while.
constexpr int kListenBacklog = 8;
// How long a primary keeps trying to reach a secondary whose backlog is
// full, and how long it pauses between tries: long enough to outlast a
// flood, short enough not to hold the dispatcher up for long.
constexpr auto kFullBacklogPatience = 500ms;
constexpr auto kFullBacklogPause = 1ms;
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

// Milliseconds to wait in poll() until deadline, at most cap.
int poll_timeout(const Deadline& deadline, std::chrono::milliseconds cap) {
    return static_cast<int>(deadline.remaining(cap).count());
}

UniqueFd open_seqpacket_socket() {
    // Not inherited by children: they would keep the connection or the name
    // alive after their parent's death. Non-blocking: a secondary that
    // stopped reading (or is stopped) has a full backlog or buffer, and the
    // primary must not wait for it.
    return UniqueFd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

}  // namespace

SocketReplyRoute::SocketReplyRoute(const ReplyToken& token) noexcept : token_(token) {
    // One try only: the receiver must not wait for a secondary's backlog.
    bool backlog_full = false;
    connection_ = connect_to(token, backlog_full);
}

UniqueFd SocketReplyRoute::connect_to(const ReplyToken& token, bool& backlog_full) noexcept {
    UniqueFd fd = open_seqpacket_socket();
    if (!fd) return fd;
    socklen_t length = 0;
    const sockaddr_un address = address_of(token, length);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // A non-blocking connect to a full backlog fails with EAGAIN.
        backlog_full = errno == EAGAIN;
        return UniqueFd();
    }
    // Anyone may bind a name in the abstract namespace that a killed
    // secondary left free, and anyone may connect to one: both ends check.
    if (!peer_is_this_user(fd.get())) return UniqueFd();
    return fd;
}

UniqueFd SocketReplyRoute::connect_patiently(const ReplyToken& token) noexcept {
    const auto give_up_at = Clock::now() + kFullBacklogPatience;
    for (;;) {
        bool backlog_full = false;
        UniqueFd fd = connect_to(token, backlog_full);
        if (fd || !backlog_full || Clock::now() >= give_up_at) return fd;
        std::this_thread::sleep_for(kFullBacklogPause);
    }
}

void SocketReplyRoute::deliver(AnswerKind kind, const std::string& utf8) noexcept {
    if (!connection_) connection_ = connect_patiently(token_);
    if (!connection_) return;
    lk_socket::send_answer(connection_.get(), kind, utf8);
    connection_.reset();
}

std::unique_ptr<lk_launch::Conversation> SocketReplyRoute::converse() noexcept {
    if (!connection_) connection_ = connect_patiently(token_);
    if (!connection_) return nullptr;
    try {
        return std::make_unique<SeqpacketConversation>(std::move(connection_));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

AnswerListener::AnswerListener() : listener_(open_seqpacket_socket()) {
    if (!listener_) throw std::system_error(errno, std::generic_category(), "socket");
    for (int attempt = 1;; ++attempt) {
        fill_random(token_);
        socklen_t length = 0;
        const sockaddr_un address = address_of(token_, length);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
        if (errno != EADDRINUSE || attempt == kBindAttempts) {
            throw std::system_error(errno, std::generic_category(), "bind");
        }
    }
    if (::listen(listener_.get(), kListenBacklog) != 0) {
        throw std::system_error(errno, std::generic_category(), "listen");
    }
}

Answer AnswerListener::wait(const Deadline& deadline, const std::function<bool()>& request_lost) {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {primary_.get(), POLLIN, 0}};
        const int ready = ::poll(fds, primary_ ? 2 : 1, poll_timeout(deadline, kLivenessInterval));
        if (ready == -1 && errno != EINTR) return Answer{};
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) accept_connections();
        if (auto answer = read_answer()) return *answer;
        // A primary that holds a connection is known to live until it hangs
        // up; before it connects, only request_lost() can tell.
        if ((!primary_ && request_lost()) || lk_reply::expired(deadline) || lk_reply::waiting_send_must_end()) {
            // An answer given just before the end is still waiting to be taken.
            accept_connections();
            if (auto answer = read_answer()) return *answer;
            return Answer{};
        }
    }
}

UniqueFd AnswerListener::wait_for_primary(const Deadline& deadline, const std::function<bool()>& request_lost) {
    for (;;) {
        pollfd fd{listener_.get(), POLLIN, 0};
        const int ready = ::poll(&fd, 1, poll_timeout(deadline, kLivenessInterval));
        if (ready == -1 && errno != EINTR) return UniqueFd();
        if (ready > 0) accept_connections();
        if (primary_) return std::move(primary_);
        if (request_lost() || lk_reply::expired(deadline) || lk_reply::waiting_send_must_end()) return UniqueFd();
    }
}

void AnswerListener::accept_connections() {
    for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Only one process answers a request: the first of this user.
        if (!primary_ && peer_is_this_user(connection.get())) primary_ = std::move(connection);
    }
}

std::optional<Answer> AnswerListener::read_answer() {
    if (!primary_) return std::nullopt;
    return lk_socket::take_answer(primary_.get());
}

}  // namespace lk_sysv
