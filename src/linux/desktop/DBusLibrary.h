// Internal to Lonekeep, not API: libdbus-1, loaded at the first request that
// asks KWin, like libX11. Linked, every process using Lonekeep would load it,
// secondaries that only hand over a request included.
#pragma once

#include <dbus/dbus.h>
#include <dlfcn.h>

#include <memory>
#include <string>

#include "DynamicSymbols.h"

namespace lk_dbus {

// The libdbus-1 functions the library calls.
struct DBusLibrary {
    decltype(&::dbus_error_init) error_init = nullptr;
    decltype(&::dbus_error_free) error_free = nullptr;
    decltype(&::dbus_connection_open_private) connection_open_private = nullptr;
    decltype(&::dbus_connection_set_exit_on_disconnect) connection_set_exit_on_disconnect = nullptr;
    decltype(&::dbus_connection_close) connection_close = nullptr;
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

namespace detail {

using lk_dl::resolve;

inline const DBusLibrary* load() {
    // Never closed: libdbus keeps process-wide state.
    void* const library = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static DBusLibrary d;
    const bool complete =
        resolve(library, "dbus_error_init", d.error_init) &&
        resolve(library, "dbus_error_free", d.error_free) &&
        resolve(library, "dbus_connection_open_private", d.connection_open_private) &&
        resolve(library, "dbus_connection_set_exit_on_disconnect",
                d.connection_set_exit_on_disconnect) &&
        resolve(library, "dbus_connection_close", d.connection_close) &&
        resolve(library, "dbus_connection_unref", d.connection_unref) &&
        resolve(library, "dbus_connection_send_with_reply_and_block",
                d.send_with_reply_and_block) &&
        resolve(library, "dbus_message_new_method_call", d.message_new_method_call) &&
        resolve(library, "dbus_message_append_args", d.message_append_args) &&
        resolve(library, "dbus_message_unref", d.message_unref) &&
        resolve(library, "dbus_message_iter_init", d.iter_init) &&
        resolve(library, "dbus_message_iter_get_arg_type", d.iter_get_arg_type) &&
        resolve(library, "dbus_message_iter_recurse", d.iter_recurse) &&
        resolve(library, "dbus_message_iter_next", d.iter_next) &&
        resolve(library, "dbus_message_iter_get_basic", d.iter_get_basic);
    return complete ? &d : nullptr;
}

}  // namespace detail

// libdbus-1's functions, or null when it cannot be loaded.
inline const DBusLibrary* library() {
    static const DBusLibrary* const loaded = detail::load();
    return loaded;
}

struct MessageUnref {
    void operator()(DBusMessage* message) const { library()->message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection, closed and released with the handle (a private
// connection must be closed before its last reference goes).
struct ConnectionClose {
    void operator()(DBusConnection* connection) const {
        library()->connection_close(connection);
        library()->connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

// A DBusError freed with the object.
class Error {
public:
    Error() { library()->error_init(&error_); }
    ~Error() { library()->error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() { return &error_; }

private:
    DBusError error_;
};

}  // namespace lk_dbus
