#include "SocketIPCWatcher.h"

#include <utility>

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
