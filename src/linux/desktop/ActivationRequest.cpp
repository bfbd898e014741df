/*
 * Picks the launch token from the environment and widens it for the wire. token_is_startup_id()
 * repeats the tests of launch_token(), so the two must change together or the startup id is
 * reported wrongly.
 */
#include "ActivationRequest.h"

#include <cstdlib>

#include "LaunchEnvironment.h"
#include "utf8.h"

namespace lk_activation {

std::string launch_token() {
    if (std::getenv("WAYLAND_DISPLAY") != nullptr) {
        // Without this token a Wayland session falls through to DESKTOP_STARTUP_ID.
        if (auto wayland_token = lk_launcher::variable("XDG_ACTIVATION_TOKEN")) return *wayland_token;
    }
    return lk_launcher::variable("DESKTOP_STARTUP_ID").value_or(std::string());
}

bool token_is_startup_id() {
    const bool wayland_token = std::getenv("WAYLAND_DISPLAY") != nullptr &&
                               lk_launcher::variable("XDG_ACTIVATION_TOKEN").has_value();
    return !wayland_token && lk_launcher::variable("DESKTOP_STARTUP_ID").has_value();
}

std::wstring launch_token_payload() {
    std::wstring payload;
    if (lk_utf8::decode(launch_token(), payload) != lk_utf8::Step::ok) payload.clear();
    return payload;
}

}  // namespace lk_activation
