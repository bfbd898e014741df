// Internal to Lonekeep, not API: does the X server named by DISPLAY answer?
// XOpenDisplay has no time limit; see SocketProbe.h. Any reply to the
// connection set-up will do, a refusal included: the server is alive, and
// Xlib's own attempt will end.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace lk_x11 {

// Where a DISPLAY value points.
struct DisplayAddress {
    std::string host;  // empty or "unix" for this machine's sockets
    int number = 0;
    bool local() const { return host.empty() || host == "unix"; }
};

// "[host]:N[.S]", with "unix" or nothing as host for local sockets. Empty for
// any other form, which the probe leaves to Xlib.
std::optional<DisplayAddress> parse_display(const std::string& display);

// True when the server answers within timeout, or when DISPLAY has a form
// the probe does not know (Xlib decides then). False when no server answers.
bool server_answers(const char* display, std::chrono::milliseconds timeout);

}  // namespace lk_x11
