// Internal to Lonekeep, not API: the launch token a secondary hands to the
// primary, so the primary can raise its own window where nobody else may
// (GNOME under Wayland).
#pragma once

#include <cstdlib>
#include <string>

#include "LaunchEnvironment.h"
#include "utf8.h"

namespace lk_activation {

// XDG_ACTIVATION_TOKEN under Wayland when the launcher gave one, else
// DESKTOP_STARTUP_ID (X11 startup notification), else "".
inline std::string launch_token() {
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
        if (auto wayland_token = lk_launch::variable("XDG_ACTIVATION_TOKEN")) return *wayland_token;
    }
    return lk_launch::variable("DESKTOP_STARTUP_ID").value_or(std::string());
}

// True when launch_token() is DESKTOP_STARTUP_ID (not a Wayland token).
inline bool token_is_startup_id() {
    const bool wayland_token = std::getenv("WAYLAND_DISPLAY") != nullptr &&
                               lk_launch::variable("XDG_ACTIVATION_TOKEN").has_value();
    return !wayland_token && lk_launch::variable("DESKTOP_STARTUP_ID").has_value();
}

// The token as the wire format carries it: one code point per wchar_t.
// Tokens are ASCII; one that is not valid UTF-8 cannot be used and is sent
// empty rather than mangled.
inline std::wstring launch_token_payload() {
    std::wstring payload;
    if (lk_utf8::decode(launch_token(), payload) != lk_utf8::Step::ok) payload.clear();
    return payload;
}

}  // namespace lk_activation
