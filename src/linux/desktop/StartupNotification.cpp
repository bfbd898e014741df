#include "StartupNotification.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "LaunchEnvironment.h"
#include "X11Probe.h"
#include "X11Resources.h"

namespace lk_startup {

std::string remove_message(const std::string& id) {
    std::string out = "remove: ID=\"";
    for (const char c : id) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

namespace {

// Broadcasts message, its terminating NUL included, in 20-byte client
// messages to the root: the first of type _NET_STARTUP_INFO_BEGIN, the rest
// _NET_STARTUP_INFO, all from a window of this connection.
void broadcast(Display* display, const std::string& message) {
    const lk_x11::Xlib* const x = lk_x11::xlib();
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const lk_x11::OwnWindow sender(
        display, x->CreateWindow(display, root, -100, -100, 1, 1, 0, 0, InputOnly, nullptr,
                                 CWOverrideRedirect, &attributes));
    const Atom begin = x->InternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = x->InternAtom(display, "_NET_STARTUP_INFO", False);
    const size_t total = message.size() + 1;
    for (size_t offset = 0; offset < total; offset += 20) {
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = sender.get();
        event.xclient.message_type = offset == 0 ? begin : more;
        event.xclient.format = 8;
        const size_t chunk = std::min<size_t>(20, total - offset);
        std::memcpy(event.xclient.data.b, message.c_str() + offset, chunk);
        x->SendEvent(display, root, False, PropertyChangeMask, &event);
    }
    x->Flush(display);
}

}  // namespace

void end_launch_feedback() {
    const char* const display_name = std::getenv("DISPLAY");
    if (display_name == nullptr || *display_name == '\0') return;
    const std::optional<std::string> startup_id = lk_launch::variable("DESKTOP_STARTUP_ID");
    if (!startup_id || startup_id->empty()) return;
    const char* const id = startup_id->c_str();
    const lk_x11::Xlib* const x = lk_x11::xlib();
    if (x == nullptr) return;
    if (!lk_x11::server_answers(display_name, std::chrono::milliseconds(1000))) return;
    const lk_x11::OwnDisplay display(display_name);
    if (!display) return;
    broadcast(display.get(), remove_message(id));
}

}  // namespace lk_startup
