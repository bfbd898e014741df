// Internal to Lonekeep, not API: the strategies that bring a window to the
// front by its title. Stateless; every operation is a static inline function.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "FocusCommands.h"
#include "FocusDeadline.h"
#include "KWinFocus.h"
#include "LaunchEnvironment.h"
#include "X11Activation.h"
#include "X11Probe.h"
#include "X11Resources.h"
#include "utf8.h"

class LinuxFocusImpl {
public:
    LinuxFocusImpl() = delete;

    // UTF-8 form of the title; "" for null or a value above U+10FFFF. A lone
    // surrogate is written as it is, in three bytes: a title is only compared
    // with window names as bytes, and KWin's strategy refuses it anyway.
    static std::string linux_wchar_to_utf8_string_for_focus(const wchar_t* title) {
        std::string out;
        if (title == nullptr) return out;
        const lk_utf8::Step step = lk_utf8::encode(title, out, lk_utf8::Flawed::keep_surrogates);
        return step == lk_utf8::Step::ok ? out : std::string();
    }

    // Asks the EWMH window manager to activate the first managed window named
    // exactly title, with the launch time or the server's time as timestamp.
    // True only once the window manager shows that window active.
    static bool focus_window_x11(const std::string& title,
                                 const lk_focus::Deadline& deadline = lk_focus::Deadline()) {
        const lk_x11::Xlib* const x = lk_x11::xlib();
        if (x == nullptr) return false;
        const char* const display_name = std::getenv("DISPLAY");
        if (!lk_x11::server_answers(display_name, deadline.step())) return false;
        const lk_x11::DisplayHandle display(x->OpenDisplay(display_name));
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
        return lk_x11::wait_until_active(dpy, root, match, net_active_window,
                                         deadline.step(kActivationWait));
    }

    // Asks sway, then Hyprland. True when either command succeeded.
    static bool focus_window_wayland(const std::string& title,
                                     const lk_focus::Deadline& deadline = lk_focus::Deadline(),
                                     int lock_fd = -1) {
        if (lk_focus::run_command(lk_focus::swaymsg_focus_command(title), deadline, lock_fd)) {
            return true;
        }
        return lk_focus::run_command(lk_focus::hyprctl_focus_command(title), deadline, lock_fd);
    }

    // Asks KWin's window runner over D-Bus, when KWin runs.
    static bool focus_window_kwin(const std::string& title,
                                  const lk_focus::Deadline& deadline = lk_focus::Deadline()) {
        return lk_kwin::focus_window(title, deadline);
    }

    // Asks wmctrl, then (only when an X display is named) xdotool.
    static bool focus_window_generic_tools(
        const std::string& title, const lk_focus::Deadline& deadline = lk_focus::Deadline(),
        int lock_fd = -1) {
        if (lk_focus::run_command(lk_focus::wmctrl_focus_command(title), deadline, lock_fd)) {
            return true;
        }
        if (std::getenv("DISPLAY") == nullptr) return false;
        return lk_focus::run_command(lk_focus::xdotool_focus_command(title), deadline, lock_fd);
    }

private:
    // The window's name: "_NET_WM_NAME" (UTF-8), or WM_NAME when that one
    // cannot be read. False when neither can be read.
    static bool read_window_name(Display* dpy, Window window, Atom net_wm_name,
                                 Atom utf8_string, std::string& name) {
        lk_x11::Property value;
        if (!lk_x11::read_property(dpy, window, net_wm_name, utf8_string, value) &&
            !lk_x11::read_property(dpy, window, XA_WM_NAME, XA_STRING, value)) {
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

    // How long the window manager has to show the window active.
    static constexpr lk_focus::milliseconds kActivationWait{250};

    // The first window of _NET_CLIENT_LIST named exactly title, or None.
    static Window find_window_named(Display* dpy, Window root, const std::string& title) {
        const lk_x11::Xlib* const x = lk_x11::xlib();
        const Atom client_list = x->InternAtom(dpy, "_NET_CLIENT_LIST", False);
        const Atom net_wm_name = x->InternAtom(dpy, "_NET_WM_NAME", False);
        const Atom utf8_string = x->InternAtom(dpy, "UTF8_STRING", False);
        lk_x11::Property clients;
        if (!lk_x11::read_property(dpy, root, client_list, XA_WINDOW, clients)) return None;
        // Anything but format 32 is not a list of window ids; reading it as
        // one would run past the end of the data.
        if (clients.count == 0 || clients.format != 32) return None;
        const auto* windows = reinterpret_cast<const unsigned long*>(clients.data.get());

        // Listed windows can be destroyed while they are read.
        const lk_x11::XErrorTrap trap(dpy);
        for (unsigned long i = 0; i < clients.count; ++i) {
            std::string name;
            if (!read_window_name(dpy, windows[i], net_wm_name, utf8_string, name)) continue;
            if (!name.empty() && name == title) return windows[i];
        }
        return None;
    }

    // The launch time from DESKTOP_STARTUP_ID, else the server's current
    // time. A window manager that prevents focus stealing refuses time 0.
    static Time request_time(Display* dpy, Window root, const lk_focus::Deadline& deadline) {
        const std::optional<std::string> startup_id = lk_launch::variable("DESKTOP_STARTUP_ID");
        if (const auto launch = lk_x11::launch_time_from_startup_id(startup_id ? startup_id->c_str() : nullptr)) {
            return *launch;
        }
        return lk_x11::server_time(dpy, root, deadline.step()).value_or(CurrentTime);
    }

    static void send_activation_request(Display* dpy, Window root, Window window,
                                        Atom net_active_window, Time time) {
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
        const lk_x11::Xlib* const x = lk_x11::xlib();
        x->SendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        x->Flush(dpy);
    }
};
