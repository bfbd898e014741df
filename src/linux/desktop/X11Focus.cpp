#include "X11Focus.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "LaunchEnvironment.h"
#include "X11Activation.h"
#include "X11Connection.h"
#include "X11Resources.h"

namespace lk_x11 {

namespace {

// How long the window manager has to show the window active.
constexpr milliseconds kActivationWait{250};

struct Atoms {
    xcb_atom_t client_list, wm_name, utf8_string, active_window;
};

Atoms intern_focus_atoms(xcb_connection_t* connection) {
    const auto atoms = intern_atoms(
        connection, {"_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING", "_NET_ACTIVE_WINDOW"});
    return {atoms[0], atoms[1], atoms[2], atoms[3]};
}

// The windows of _NET_CLIENT_LIST, in its order.
std::vector<xcb_window_t> client_list(const X11Connection& x, const Atoms& atoms) {
    Property clients;
    // Anything but format 32 is not a list of window ids.
    if (!read_property(x.get(), x.root(), atoms.client_list, XCB_ATOM_WINDOW, clients) ||
        clients.type != XCB_ATOM_WINDOW || clients.format != 32) {
        return {};
    }
    std::vector<xcb_window_t> windows(clients.value.size() / sizeof(xcb_window_t));
    if (!windows.empty()) {
        std::memcpy(windows.data(), clients.value.data(), windows.size() * sizeof(xcb_window_t));
    }
    return windows;
}

// The first window of _NET_CLIENT_LIST whose name is exactly title, or none.
// The name is _NET_WM_NAME, which must be UTF-8, or WM_NAME when there is no
// _NET_WM_NAME. Every name is asked for at once; a listed window destroyed
// meanwhile fails its own request only.
xcb_window_t find_window_named(const X11Connection& x, const Atoms& atoms, const std::string& title) {
    const std::vector<xcb_window_t> windows = client_list(x, atoms);
    std::vector<PropertyRequest> names;
    names.reserve(windows.size());
    for (const xcb_window_t window : windows) {
        names.emplace_back(x.get(), window, atoms.wm_name, atoms.utf8_string);
    }
    for (size_t i = 0; i < windows.size(); ++i) {
        Property name;
        if (!names[i].read(name) &&
            !read_property(x.get(), windows[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, name)) {
            continue;
        }
        const bool readable = name.type == atoms.utf8_string || name.type == XCB_ATOM_STRING;
        if (readable && !name.value.empty() && name.value == title) return windows[i];
    }
    return XCB_WINDOW_NONE;
}

// The launch time from DESKTOP_STARTUP_ID, else the server's current
// time. A window manager that prevents focus stealing refuses time 0, but a
// server that never tells its time still gets the request, with time 0: the
// lookup has half of what is left of the connection's time.
xcb_timestamp_t request_time(const X11Connection& x) {
    const std::optional<std::string> startup_id = lk_launcher::variable("DESKTOP_STARTUP_ID");
    if (const auto launch = launch_time_from_startup_id(startup_id ? startup_id->c_str() : nullptr)) {
        return *launch;
    }
    return server_time(x, x.time_left() / 2).value_or(XCB_CURRENT_TIME);
}

void send_activation_request(const X11Connection& x, xcb_window_t window,
                             xcb_atom_t net_active_window, xcb_timestamp_t time) {
    xcb_client_message_event_t event = client_message(window, net_active_window, 32);
    event.data.data32[0] = 1;  // source: a normal application
    event.data.data32[1] = time;
    event.data.data32[2] = XCB_WINDOW_NONE;  // the requester has no active window
    // The window manager is the client holding SubstructureRedirect on
    // the root; this mask is how the EWMH convention reaches it.
    send_to_root(x.get(), x.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, event);
    x11()->flush(x.get());
}

}  // namespace

bool focus_window(const std::string& title, const lk_focus::Deadline& deadline) {
    // One X server is one step of the request, whatever it does.
    const X11Connection x(std::getenv("DISPLAY"), Clock::now() + deadline.remaining(lk_focus::kOneStep));
    if (!x) return false;
    const Atoms atoms = intern_focus_atoms(x.get());
    const xcb_window_t match = find_window_named(x, atoms, title);
    if (match == XCB_WINDOW_NONE) return false;

    // Before the request, so that the change it causes cannot be missed.
    const uint32_t property_changes = XCB_EVENT_MASK_PROPERTY_CHANGE;
    x11()->change_window_attributes(x.get(), x.root(), XCB_CW_EVENT_MASK, &property_changes);
    const xcb_timestamp_t time = request_time(x);
    send_activation_request(x, match, atoms.active_window, time);
    return wait_until_active(x, match, atoms.active_window, std::min(kActivationWait, x.time_left()));
}

}  // namespace lk_x11
