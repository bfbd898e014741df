// Internal to Lonekeep, not API: the timing side of an X11 activation
// request. A window manager with focus-stealing prevention refuses a request
// without a real timestamp, and one that refuses says nothing: the only
// proof of success is _NET_ACTIVE_WINDOW naming the window afterwards.
#pragma once

#include <chrono>
#include <optional>

#include "X11Library.h"

namespace lk_x11 {

using std::chrono::milliseconds;

// The launch time a launcher put in DESKTOP_STARTUP_ID ("..._TIME<n>").
// None for a missing or malformed suffix, and for _TIME0, which a launcher
// writes when no user event started the launch.
std::optional<Time> launch_time_from_startup_id(const char* startup_id);

// The server's current time: the timestamp of the PropertyNotify that a
// zero-length append to a property of a window of our own produces. None
// when no answer comes within timeout.
std::optional<Time> server_time(Display* display, Window root, milliseconds timeout);

// The root's _NET_ACTIVE_WINDOW, or None.
Window active_window(Display* display, Window root, Atom net_active_window);

// True once _NET_ACTIVE_WINDOW names window, within timeout. The caller has
// selected PropertyChangeMask on the root before it sent its request, so no
// change is missed.
bool wait_until_active(Display* display, Window root, Window window, Atom net_active_window,
                       milliseconds timeout);

}  // namespace lk_x11
