// Internal to Lonekeep, not API: the strategies that bring a window to the
// front by its title. Stateless; every operation is a static inline function.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FocusCommands.h"
#include "X11Resources.h"
#include "utf8.h"

class LinuxFocusImpl {
public:
    LinuxFocusImpl() = delete;

    // UTF-8 form of the title; "" for null or a value above U+10FFFF.
    static std::string linux_wchar_to_utf8_string_for_focus(const wchar_t* title) {
        std::string out;
        if (title == nullptr) return out;
        for (const wchar_t* p = title; *p != L'\0'; ++p) {
            const auto cp = static_cast<uint32_t>(*p);
            if (cp > lk_utf8::kMaxCodePoint) return std::string();
            lk_utf8::append(out, cp);
        }
        return out;
    }

    // Asks the EWMH window manager to activate the first managed window named
    // exactly title. True when the request was sent; nothing waits for the
    // window manager to act on it.
    static bool focus_window_x11(const std::string& title) {
        const lk_x11::Xlib* const x = lk_x11::xlib();
        if (x == nullptr) return false;
        const lk_x11::DisplayHandle display(x->OpenDisplay(nullptr));
        if (!display) return false;
        Display* const dpy = display.get();
        const Window root = DefaultRootWindow(dpy);
        const Atom client_list = x->InternAtom(dpy, "_NET_CLIENT_LIST", False);
        const Atom net_wm_name = x->InternAtom(dpy, "_NET_WM_NAME", False);
        const Atom utf8_string = x->InternAtom(dpy, "UTF8_STRING", False);
        const Atom net_active_window = x->InternAtom(dpy, "_NET_ACTIVE_WINDOW", False);

        lk_x11::Property clients;
        if (!lk_x11::read_property(dpy, root, client_list, XA_WINDOW, clients)) return false;
        // Anything but format 32 is not a list of window ids; reading it as
        // one would run past the end of the data.
        if (clients.count == 0 || clients.format != 32) return false;
        const auto* windows = reinterpret_cast<const unsigned long*>(clients.data.get());

        Window match = 0;
        bool found = false;
        {
            // Listed windows can be destroyed while they are read.
            const lk_x11::XErrorTrap trap(dpy);
            for (unsigned long i = 0; i < clients.count && !found; ++i) {
                std::string name;
                if (!read_window_name(dpy, windows[i], net_wm_name, utf8_string, name)) continue;
                if (!name.empty() && name == title) {
                    match = windows[i];
                    found = true;
                }
            }
        }
        if (!found || match == 0) return false;
        send_activation_request(dpy, root, match, net_active_window);
        return true;
    }

    // Asks sway, then Hyprland. True when either command succeeded.
    static bool focus_window_wayland(const std::string& title) {
        if (lk_focus::run_command(lk_focus::swaymsg_focus_command(title))) return true;
        return lk_focus::run_command(lk_focus::hyprctl_focus_command(title));
    }

    // Asks wmctrl, then (only when an X display is named) xdotool.
    static bool focus_window_generic_tools(const std::string& title) {
        if (lk_focus::run_command(lk_focus::wmctrl_focus_command(title))) return true;
        if (std::getenv("DISPLAY") == nullptr) return false;
        return lk_focus::run_command(lk_focus::xdotool_focus_command(title));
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

    static void send_activation_request(Display* dpy, Window root, Window window,
                                        Atom net_active_window) {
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
        event.xclient.data.l[1] = CurrentTime;
        event.xclient.data.l[2] = None;  // the requester has no active window
        // The window manager is the client holding SubstructureRedirect on
        // the root; this mask is how the EWMH convention reaches it.
        const lk_x11::Xlib* const x = lk_x11::xlib();
        x->SendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        x->Flush(dpy);
    }
};
