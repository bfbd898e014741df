/*
 * Carries whole messages by trying each call without blocking and waiting in poll only when the
 * socket is full or empty. After a wait the call is tried again, so its result, not poll's, tells
 * data from a hang-up.
 */
#include "SeqpacketConversation.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "WaitingSends.h"

SeqpacketConversation::SeqpacketConversation(UniqueFd connection) noexcept : connection_(std::move(connection)) {}

bool SeqpacketConversation::wait_for(short events, const lk_reply::Deadline& deadline) {
    for (;;) {
        if (hung_up_ || lk_reply::waiting_send_must_end() || deadline.expired()) return false;
        pollfd pfd{connection_.get(), events, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(deadline.remaining(lk_reply::kWaitCheckInterval).count()));
        if (ready > 0) return true;  // readable, writable, or ended: the call tells which
        if (ready == -1 && errno != EINTR) return false;
    }
}

bool SeqpacketConversation::send(const std::string& message) {
    for (;;) {
        const ssize_t sent = ::send(connection_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(message.size())) return true;
        if (sent == -1 && errno == EINTR) continue;
        if (sent != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        // No deadline here: only a hang-up, the end of waiting sends or a poll error stops the
        // wait for room.
        if (!wait_for(POLLOUT, std::nullopt)) return false;
    }
}

std::optional<std::string> SeqpacketConversation::receive(const lk_reply::Deadline& deadline) {
    // The spare byte lets an oversized message show as longer than kMaxMessageSize instead of cut
    // to exactly that size.
    std::vector<char> buffer(lk_launch::kMaxMessageSize + 1);
    for (;;) {
        const ssize_t size = ::recv(connection_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (size > 0) return std::string(buffer.data(), static_cast<size_t>(size));
        if (size == 0) return std::nullopt;  // the other side hung up
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        if (!wait_for(POLLIN, deadline)) return std::nullopt;
    }
}

void SeqpacketConversation::hang_up() noexcept {
    hung_up_ = true;
    // Shutdown wakes a poll in progress but leaves the descriptor open, so a thread still using it
    // cannot hit a reused number.
    if (connection_) ::shutdown(connection_.get(), SHUT_RDWR);
}
