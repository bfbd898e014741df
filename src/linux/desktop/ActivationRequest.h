// Internal to Lonekeep, not API: the launch token a secondary hands to the
// primary, so the primary can raise its own window where nobody else may
// (GNOME under Wayland).
#pragma once

#include <string>

namespace lk_activation {

// XDG_ACTIVATION_TOKEN under Wayland when the launcher gave one, else
// DESKTOP_STARTUP_ID (X11 startup notification), else "".
std::string launch_token();

// True when launch_token() is DESKTOP_STARTUP_ID (not a Wayland token).
bool token_is_startup_id();

// The token as the wire format carries it: one code point per wchar_t.
// Tokens are ASCII; one that is not valid UTF-8 cannot be used and is sent
// empty rather than mangled.
std::wstring launch_token_payload();

}  // namespace lk_activation
