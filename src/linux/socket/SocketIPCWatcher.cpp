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
          std::move(socket_path)) {
    // Each request on a connection of its own: a waiting one's answer, or a
    // forwarded launch's conversation, comes back on it.
    sends_through([this](const lk_reply::Deadline& deadline, lk_send::Awaits) {
        return lk_socket::link_to_primary(receiver_.path(), deadline);
    });
}

SocketIPCWatcher::~SocketIPCWatcher() { stop(); }

void SocketIPCWatcher::process_messages() {
    const bool listening = receiver_.open();
    receiver_listening();
    if (listening) receiver_.serve();
}

void SocketIPCWatcher::wake_receiver() { receiver_.close(); }
