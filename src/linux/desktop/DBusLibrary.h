// Internal to Lonekeep, not API: libdbus-1, loaded at the first request that
// asks KWin, as the X11 libraries are at the first X11 request. Linked, every process using Lonekeep would load it,
// secondaries that only hand over a request included. Only the KWin code
// includes this header.
#pragma once

#include <dbus/dbus.h>

#include <memory>

namespace lk_dbus {

// The libdbus-1 functions the library calls.
struct DBusLibrary {
    decltype(&::dbus_error_init) error_init = nullptr;
    decltype(&::dbus_error_free) error_free = nullptr;
    decltype(&::dbus_connection_open_private) connection_open_private = nullptr;
    decltype(&::dbus_connection_set_exit_on_disconnect) connection_set_exit_on_disconnect = nullptr;
    decltype(&::dbus_connection_close) connection_close = nullptr;
    decltype(&::dbus_connection_get_socket) connection_get_socket = nullptr;
    decltype(&::dbus_connection_unref) connection_unref = nullptr;
    decltype(&::dbus_connection_send_with_reply_and_block) send_with_reply_and_block = nullptr;
    decltype(&::dbus_message_new_method_call) message_new_method_call = nullptr;
    decltype(&::dbus_message_append_args) message_append_args = nullptr;
    decltype(&::dbus_message_unref) message_unref = nullptr;
    decltype(&::dbus_message_iter_init) iter_init = nullptr;
    decltype(&::dbus_message_iter_get_arg_type) iter_get_arg_type = nullptr;
    decltype(&::dbus_message_iter_recurse) iter_recurse = nullptr;
    decltype(&::dbus_message_iter_next) iter_next = nullptr;
    decltype(&::dbus_message_iter_get_basic) iter_get_basic = nullptr;
};

// libdbus-1's functions, or null when it cannot be loaded.
const DBusLibrary* library();

struct MessageUnref {
    void operator()(DBusMessage* message) const;
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection, closed and released with the handle (a private
// connection must be closed before its last reference goes).
struct ConnectionClose {
    void operator()(DBusConnection* connection) const;
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

// A DBusError freed with the object.
class Error {
public:
    Error();
    ~Error();
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &error_; }

private:
    DBusError error_;
};

}  // namespace lk_dbus
