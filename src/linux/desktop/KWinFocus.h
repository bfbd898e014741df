// Internal to Lonekeep, not API: raising a window through KWin (KDE Plasma,
// Wayland and X11). KWin lets no other program raise a native Wayland window,
// and on X11 it may refuse the EWMH request; its own window runner
// (/WindowsRunner, org.kde.krunner1) activates any window it lists.
//
// Match(query) finds every window whose caption contains the query, ignoring
// case; only a match whose text is exactly the title is run.
#pragma once

#include <optional>
#include <string>

#include "FocusDeadline.h"

namespace lk_kwin {

// The session bus of this login: DBUS_SESSION_BUS_ADDRESS, else the usual
// socket in XDG_RUNTIME_DIR. Never "autolaunch:", which would start a bus.
std::optional<std::string> session_bus_address();

// Asks KWin's window runner to activate the window titled exactly title.
// True when KWin runs, listed such a window and accepted the request.
bool focus_window(const std::string& title, const lk_focus::Deadline& deadline);

}  // namespace lk_kwin
