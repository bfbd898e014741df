#include "X11Focus.h"

#include <X11/Xatom.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "LaunchEnvironment.h"
#include "X11Activation.h"
#include "X11Probe.h"
#include "X11Resources.h"

namespace lk_x11 {

namespace {

// How long the window manager has to show the window active.
constexpr milliseconds kActivationWait{250};

// The window's name: "_NET_WM_NAME" (UTF-8), or WM_NAME when that one
// cannot be read. False when neither can be read.
bool read_window_name(Display* dpy, Window window, Atom net_wm_name, Atom utf8_string,
                      std::string& name) {
    Property value;
    if (!read_property(dpy, window, net_wm_name, utf8_string, value) &&
        !read_property(dpy, window, XA_WM_NAME, XA_STRING, value)) {
        return false;
    }
    // A value of another type than requested comes back empty.
    if (value.type == utf8_string || value.type == XA_STRING) {
        name.assign(reinterpret_cast<const char*>(value.data.get()), value.count);
    } else {
        name.clear();
    }
    return true;
}

// The first window of _NET_CLIENT_LIST named exactly title, or None.
Window find_window_named(Display* dpy, Window root, const std::string& title) {
    const Xlib* const x = xlib();
    const Atom client_list = x->InternAtom(dpy, "_NET_CLIENT_LIST", False);
    const Atom net_wm_name = x->InternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8_string = x->InternAtom(dpy, "UTF8_STRING", False);
    Property clients;
    if (!read_property(dpy, root, client_list, XA_WINDOW, clients)) return None;
    // Anything but format 32 is not a list of window ids; reading it as
    // one would run past the end of the data.
    if (clients.count == 0 || clients.format != 32) return None;
    const auto* windows = reinterpret_cast<const unsigned long*>(clients.data.get());

    // Listed windows can be destroyed while they are read.
    const XErrorTrap trap(dpy);
    for (unsigned long i = 0; i < clients.count; ++i) {
        std::string name;
        if (!read_window_name(dpy, windows[i], net_wm_name, utf8_string, name)) continue;
        if (!name.empty() && name == title) return windows[i];
    }
    return None;
}

// The launch time from DESKTOP_STARTUP_ID, else the server's current
// time. A window manager that prevents focus stealing refuses time 0.
Time request_time(Display* dpy, Window root, const lk_focus::Deadline& deadline) {
    const std::optional<std::string> startup_id = lk_launch::variable("DESKTOP_STARTUP_ID");
    if (const auto launch = launch_time_from_startup_id(startup_id ? startup_id->c_str() : nullptr)) {
        return *launch;
    }
    return server_time(dpy, root, deadline.step()).value_or(CurrentTime);
}

void send_activation_request(Display* dpy, Window root, Window window, Atom net_active_window,
                             Time time) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = False;
    event.xclient.display = nullptr;
    event.xclient.window = window;
    event.xclient.message_type = net_active_window;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // source: a normal application
    event.xclient.data.l[1] = static_cast<long>(time);
    event.xclient.data.l[2] = None;  // the requester has no active window
    // The window manager is the client holding SubstructureRedirect on
    // the root; this mask is how the EWMH convention reaches it.
    const Xlib* const x = xlib();
    x->SendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    x->Flush(dpy);
}

}  // namespace

bool focus_window(const std::string& title, const lk_focus::Deadline& deadline) {
    const Xlib* const x = xlib();
    if (x == nullptr) return false;
    const char* const display_name = std::getenv("DISPLAY");
    if (!server_answers(display_name, deadline.step())) return false;
    const OwnDisplay display(display_name);
    if (!display) return false;
    Display* const dpy = display.get();
    const Window root = DefaultRootWindow(dpy);
    const Window match = find_window_named(dpy, root, title);
    if (match == None) return false;

    const Atom net_active_window = x->InternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    // Before the request, so that the change it causes cannot be missed.
    x->SelectInput(dpy, root, PropertyChangeMask);
    const Time time = request_time(dpy, root, deadline);
    send_activation_request(dpy, root, match, net_active_window, time);
    return wait_until_active(dpy, root, match, net_active_window, deadline.step(kActivationWait));
}

}  // namespace lk_x11
