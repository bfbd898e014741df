// Internal to Lonekeep, not API: the sequenced-packet Unix sockets that carry
// requests and answers: the socket a primary listens on in its meeting
// folder, a secondary's connection to it, and the answer message on a
// connection, as both the socket transport and System V's answer sockets
// carry it. Sequenced packets keep each record and each answer whole, so
// one that is too large or garbled is dropped alone; a connection's end
// tells a waiting secondary at once that the primary is gone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Answer.h"
#include "Outcome.h"
#include "PeerCredentials.h"
#include "PrimaryLink.h"
#include "UniqueFd.h"
#include "common.h"

namespace lk_socket {

// Binds and listens at path, replacing what a killed primary left there (the
// caller holds the name's lock, so nothing live can be there) unless told to
// keep it. The socket file gets mode 0600. Empty on failure.
enum class AtPath { replace,
                    keep };
UniqueFd listen_at(const std::string& path, AtPath existing = AtPath::replace);

// A connection to the primary listening at path, made by this user's
// process. A primary that holds its lock but has not bound its socket yet (or
// replaces a killed one's) is waited for a short while, never past deadline.
// Or why there is none.
lk_core::Outcome<UniqueFd> connect_to_primary(const std::string& path, const lk_reply::Deadline& deadline);

// Whether a primary listens at path now: a connection it accepts and drops,
// which takes part in nothing. No waiting.
bool primary_answers(const std::string& path);

// Sends one record whole; empty on success, else why not.
std::string send_record(int fd, const std::string& record);

// Waits until deadline for the answer on a connection that sent a waiting
// request. The connection's end (the primary gone) is outcome -1 at once.
lk_reply::Answer await_answer(int fd, const lk_reply::Deadline& deadline);

// A request's link to the primary over a connection of its own: the record
// goes out on it, and the answer or the conversation comes back on it.
class ConnectionLink : public lk_send::PrimaryLink {
public:
    explicit ConnectionLink(UniqueFd connection) : connection_(std::move(connection)) {}
    std::string send(const std::string& record, const lk_reply::Deadline& deadline) override;
    lk_reply::Answer await_answer(const lk_reply::Deadline& deadline) override;
    std::unique_ptr<lk_launch::Conversation> converse(const lk_reply::Deadline& deadline) override;

private:
    UniqueFd connection_;
};

// A link over a connection to the primary listening at path, waiting for a
// primary that is starting, never past deadline; or why there is none.
lk_core::Outcome<std::unique_ptr<lk_send::PrimaryLink>> link_to_primary(const std::string& path,
                                                                        const lk_reply::Deadline& deadline);

// The answer message (its kind's byte, then the text) sent on a connection
// without waiting: a secondary that stopped reading loses its answer,
// nobody else. Never throws.
void send_answer(int fd, lk_reply::AnswerKind kind, const std::string& utf8) noexcept;

// The answer that came on a connection: none while nothing has come (the
// socket is non-blocking, or the caller polled it), outcome -1 once the
// other end hung up without one.
std::optional<lk_reply::Answer> take_answer(int fd);

}  // namespace lk_socket
