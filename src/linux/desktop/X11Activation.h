// Internal to Lonekeep, not API: the timing side of an X11 activation
// request. A window manager with focus-stealing prevention refuses a request
// without a real timestamp, and one that refuses says nothing: the only
// proof of success is _NET_ACTIVE_WINDOW naming the window afterwards.
#pragma once

#include <chrono>
#include <optional>

#include "X11Connection.h"

namespace lk_x11 {

using std::chrono::milliseconds;

// The launch time a launcher put in DESKTOP_STARTUP_ID ("..._TIME<n>").
// None for a missing or malformed suffix, and for _TIME0, which a launcher
// writes when no user event started the launch.
std::optional<xcb_timestamp_t> launch_time_from_startup_id(const char* startup_id);

// The server's current time: the timestamp of the PropertyNotify that a
// zero-length append to a property of a window of our own produces. None
// when no answer comes within timeout.
std::optional<xcb_timestamp_t> server_time(const X11Connection& x, milliseconds timeout);

// The root's _NET_ACTIVE_WINDOW, or none.
xcb_window_t active_window(const X11Connection& x, xcb_atom_t net_active_window);

// True once _NET_ACTIVE_WINDOW names window, within timeout. The caller has
// selected property changes on the root before it sent its request, so no
// change is missed.
bool wait_until_active(const X11Connection& x, xcb_window_t window, xcb_atom_t net_active_window,
                       milliseconds timeout);

}  // namespace lk_x11
