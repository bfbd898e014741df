#include "KWinFocus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "DBusLibrary.h"
#include "SocketDeadline.h"
#include "SocketProbe.h"
#include "utf8.h"

namespace lk_kwin {

std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        if (*address != '\0') return std::string(address);
    }
    const char* const runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || *runtime_dir == '\0') return std::nullopt;
    const std::string socket = std::string(runtime_dir) + "/bus";
    struct stat st;
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return "unix:path=" + socket;
}

namespace {

constexpr const char* kService = "org.kde.KWin";
constexpr const char* kRunnerPath = "/WindowsRunner";
constexpr const char* kRunnerInterface = "org.kde.krunner1";

// The value of key in one address entry "unix:key=value,key=value".
std::optional<std::string> address_value(const std::string& entry, const std::string& key) {
    size_t start = entry.find(':');
    while (start != std::string::npos) {
        ++start;
        const size_t end = entry.find(',', start);
        const std::string pair = entry.substr(start, end - start);
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
        start = end;
    }
    return std::nullopt;
}

// libdbus waits without a limit while it authenticates. The bus is asked
// first, within timeout: the authentication's opening ("\0AUTH\r\n") gets a
// "REJECTED ..." line from any live bus. The entries of the address are
// tried in order, as libdbus does; an entry that is not a local socket ends
// the search (it cannot be probed, so the bus is not asked).
bool bus_answers(const std::string& address, lk_focus::milliseconds timeout) {
    static const std::string opening("\0AUTH\r\n", 7);
    size_t start = 0;
    while (start <= address.size()) {
        const size_t end = std::min(address.find(';', start), address.size());
        const std::string entry = address.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        if (entry.rfind("unix:", 0) != 0) return false;
        const auto path = address_value(entry, "path");
        const auto abstract = address_value(entry, "abstract");
        if (!path && !abstract) return false;
        const auto probe = lk_posix::probe_local_server(path ? *path : *abstract, !path,
                                                         opening, timeout);
        if (probe == lk_posix::Probe::Answered) return true;
        if (probe == lk_posix::Probe::Silent) return false;
    }
    return false;
}

int timeout_ms(const lk_focus::Deadline& deadline) {
    return static_cast<int>(deadline.remaining(lk_focus::kOneStep).count());
}

// Calls method with string arguments (null-terminated list); the reply, or
// null on an error reply, a timeout or a dead bus.
lk_dbus::Message call(DBusConnection* bus, const char* service, const char* path,
                      const char* interface, const char* method,
                      std::initializer_list<const char*> arguments,
                      const lk_focus::Deadline& deadline) {
    const lk_dbus::DBusLibrary* const d = lk_dbus::library();
    if (deadline.expired()) return nullptr;
    const lk_dbus::Message message(d->message_new_method_call(service, path, interface, method));
    if (!message) return nullptr;
    for (const char* argument : arguments) {
        if (!d->message_append_args(message.get(), DBUS_TYPE_STRING, &argument,
                                    DBUS_TYPE_INVALID)) {
            return nullptr;
        }
    }
    lk_dbus::Error error;
    return lk_dbus::Message(d->send_with_reply_and_block(bus, message.get(),
                                                         timeout_ms(deadline), error.get()));
}

lk_dbus::Message call_bus(DBusConnection* bus, const char* method,
                          std::initializer_list<const char*> arguments,
                          const lk_focus::Deadline& deadline) {
    return call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                method, arguments, deadline);
}

// A private connection to the bus at address, not yet registered.
lk_dbus::Connection open_connection(const std::string& address) {
    const lk_dbus::DBusLibrary* const d = lk_dbus::library();
    lk_dbus::Error error;
    lk_dbus::Connection bus(d->connection_open_private(address.c_str(), error.get()));
    if (!bus) return nullptr;
    // libdbus would otherwise end the whole process when the bus goes away.
    d->connection_set_exit_on_disconnect(bus.get(), false);
    return bus;
}

bool kwin_is_running(DBusConnection* bus, const lk_focus::Deadline& deadline) {
    const lk_dbus::DBusLibrary* const d = lk_dbus::library();
    const lk_dbus::Message reply = call_bus(bus, "NameHasOwner", {kService}, deadline);
    if (!reply) return false;
    DBusMessageIter it;
    if (!d->iter_init(reply.get(), &it) || d->iter_get_arg_type(&it) != DBUS_TYPE_BOOLEAN) {
        return false;
    }
    dbus_bool_t owned = false;
    d->iter_get_basic(&it, &owned);
    return owned;
}

// The next string field of a struct, or nullopt when the field is another type.
std::optional<std::string> take_string(DBusMessageIter& field) {
    const lk_dbus::DBusLibrary* const d = lk_dbus::library();
    if (d->iter_get_arg_type(&field) != DBUS_TYPE_STRING) return std::nullopt;
    const char* text = nullptr;
    d->iter_get_basic(&field, &text);
    d->iter_next(&field);
    return std::string(text != nullptr ? text : "");
}

// In Match's reply a(sssida{sv}) (id, text, icon, type, relevance,
// properties): the id of the first match whose text is exactly title.
std::optional<std::string> exact_match_id(DBusMessage* reply, const std::string& title) {
    const lk_dbus::DBusLibrary* const d = lk_dbus::library();
    DBusMessageIter top, matches;
    if (!d->iter_init(reply, &top) || d->iter_get_arg_type(&top) != DBUS_TYPE_ARRAY) {
        return std::nullopt;
    }
    d->iter_recurse(&top, &matches);
    for (; d->iter_get_arg_type(&matches) == DBUS_TYPE_STRUCT; d->iter_next(&matches)) {
        DBusMessageIter field;
        d->iter_recurse(&matches, &field);
        const auto id = take_string(field);
        const auto text = take_string(field);
        if (id && text && *text == title) return id;
    }
    return std::nullopt;
}

}  // namespace

bool focus_window(const std::string& title, const lk_focus::Deadline& deadline) {
    // libdbus refuses (with a warning on stderr) a string that is not UTF-8.
    std::wstring checked;
    if (title.empty() || lk_utf8::decode(title, checked) != lk_utf8::Step::ok) return false;
    const auto address = session_bus_address();
    if (!address || !bus_answers(*address, deadline.remaining(lk_focus::kOneStep))) return false;
    if (lk_dbus::library() == nullptr) return false;
    const lk_dbus::Connection bus = open_connection(*address);
    int socket = -1;
    if (!bus || !lk_dbus::library()->connection_get_socket(bus.get(), &socket)) return false;
    // A call's timeout does not cover the authentication, which libdbus
    // waits for without a limit: a bus that answered the probe may still
    // stall there. The whole conversation ends at the request's deadline.
    const lk_posix::SocketDeadline bounded(socket, *deadline);
    if (!call_bus(bus.get(), "Hello", {}, deadline) || !kwin_is_running(bus.get(), deadline)) {
        return false;
    }

    const lk_dbus::Message matches = call(bus.get(), kService, kRunnerPath,
                                          kRunnerInterface, "Match", {title.c_str()},
                                          deadline);
    if (!matches) return false;
    const auto id = exact_match_id(matches.get(), title);
    if (!id) return false;
    return call(bus.get(), kService, kRunnerPath, kRunnerInterface, "Run",
                {id->c_str(), ""}, deadline) != nullptr;
}

}  // namespace lk_kwin
