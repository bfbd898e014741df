#include "SocketIPCWatcher.h"

#include <exception>
#include <utility>

#include "Record.h"
#include "SeqpacketConversation.h"
#include "SocketChannel.h"

SocketIPCWatcher::SocketIPCWatcher(const char* name, std::string socket_path)
    : IPCWatcher(name),
      receiver_(
          *this,
          [this](const char* bytes, size_t size, const SocketReceiver::RouteMaker& make_route) {
              return queue_record(bytes, size, make_route);
          },
          std::move(socket_path)) {}

SocketIPCWatcher::~SocketIPCWatcher() { stop(); }

void SocketIPCWatcher::process_messages() {
    const bool listening = receiver_.open();
    receiver_listening();
    if (listening) receiver_.serve();
}

void SocketIPCWatcher::wake_receiver() { receiver_.close(); }

std::string SocketIPCWatcher::send_and_report(const IPCMsgData& msg) {
    return lk_socket::send_request(receiver_.path(), msg, std::nullopt);
}

lk_reply::Answer SocketIPCWatcher::SendMsgAndWait(const IPCMsgData& msg, const lk_reply::Deadline& deadline) {
    return lk_socket::send_and_await(receiver_.path(), msg, deadline);
}

// The launch's conversation rides on the request's own connection, as its
// answer would; the record's token names nothing here.
std::unique_ptr<lk_launch::Conversation> SocketIPCWatcher::open_conversation(const IPCMsgData& msg,
                                                                             const lk_reply::Deadline& deadline) {
    try {
        const std::string record = lk_record::encode(msg, lk_reply::ReplyToken{});
        lk_core::Outcome<UniqueFd> connection = lk_socket::connect_to_primary(receiver_.path(), deadline);
        if (!connection || !lk_socket::send_record(connection->get(), record).empty()) return nullptr;
        return std::make_unique<SeqpacketConversation>(std::move(*connection));
    } catch (const std::exception&) {
        return nullptr;
    }
}
