#include "DBusLibrary.h"

#include <dlfcn.h>

#include "DynamicSymbols.h"

namespace lk_dbus {

namespace {

using lk_dl::resolve;

const DBusLibrary* load() {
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
        resolve(library, "dbus_connection_get_socket", d.connection_get_socket) &&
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

}  // namespace

const DBusLibrary* library() {
    static const DBusLibrary* const loaded = load();
    return loaded;
}

void MessageUnref::operator()(DBusMessage* message) const { library()->message_unref(message); }

void ConnectionClose::operator()(DBusConnection* connection) const {
    library()->connection_close(connection);
    library()->connection_unref(connection);
}

Error::Error() { library()->error_init(&error_); }

Error::~Error() { library()->error_free(&error_); }

}  // namespace lk_dbus
