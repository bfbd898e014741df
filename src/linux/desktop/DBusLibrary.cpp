/*
 * Fills one table of libdbus-1 functions at first use, through which the handle types then release
 * what they own. The deleters and Error use library() without a null test, so a caller must have
 * seen it return non-null before making a Message, Connection or Error.
 */
#include "DBusLibrary.h"

#include "LazyLibrary.h"

namespace lk_dbus {

namespace {

bool fill(DBusLibrary& d) {
    const lk_lazy::Library library("libdbus-1.so.3");
    // The chain stops at the first symbol not found, and fill then fails as a whole. A member
    // added to DBusLibrary needs its own entry here, or it stays null although fill succeeds.
    return library.find("dbus_error_init", d.error_init) && library.find("dbus_error_free", d.error_free) &&
           library.find("dbus_connection_open_private", d.connection_open_private) &&
           library.find("dbus_connection_set_exit_on_disconnect", d.connection_set_exit_on_disconnect) &&
           library.find("dbus_connection_close", d.connection_close) &&
           library.find("dbus_connection_get_socket", d.connection_get_socket) &&
           library.find("dbus_connection_unref", d.connection_unref) &&
           library.find("dbus_connection_send_with_reply_and_block", d.send_with_reply_and_block) &&
           library.find("dbus_message_new_method_call", d.message_new_method_call) &&
           library.find("dbus_message_append_args", d.message_append_args) &&
           library.find("dbus_message_unref", d.message_unref) &&
           library.find("dbus_message_iter_init", d.iter_init) &&
           library.find("dbus_message_iter_get_arg_type", d.iter_get_arg_type) &&
           library.find("dbus_message_iter_recurse", d.iter_recurse) &&
           library.find("dbus_message_iter_next", d.iter_next) &&
           library.find("dbus_message_iter_get_basic", d.iter_get_basic);
}

}  // namespace

// Never closed: libdbus keeps process-wide state.
const DBusLibrary* library() { return lk_lazy::load_once<DBusLibrary>(fill); }

// unique_ptr calls its deleter for non-null pointers only, so an empty handle never gets here.
void MessageUnref::operator()(DBusMessage* message) const { library()->message_unref(message); }

void ConnectionClose::operator()(DBusConnection* connection) const {
    library()->connection_close(connection);
    library()->connection_unref(connection);
}

Error::Error() { library()->error_init(&error_); }

// Freeing an error that was never set is harmless, so no test is needed.
Error::~Error() { library()->error_free(&error_); }

}  // namespace lk_dbus
