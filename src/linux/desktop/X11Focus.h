// Internal to Lonekeep, not API: raising a window through the EWMH window
// manager of an X server (_NET_ACTIVE_WINDOW).
#pragma once

#include <string>

#include "FocusDeadline.h"

namespace lk_x11 {

// Asks the EWMH window manager to activate the first managed window named
// exactly title, with the launch time or the server's time as timestamp.
// True only once the window manager shows that window active.
bool focus_window(const std::string& title, const lk_focus::Deadline& deadline);

}  // namespace lk_x11
