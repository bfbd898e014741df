#include "StartupNotification.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "LaunchEnvironment.h"
#include "X11Connection.h"
#include "X11Resources.h"

namespace lk_startup {

std::string remove_message(const std::string& id) {
    std::string out = "remove: ID=\"";
    for (const char c : id) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

namespace {

// How long a quitting secondary gives the X server, whatever it does.
constexpr std::chrono::milliseconds kFeedbackBudget{1000};

// Broadcasts message, its terminating NUL included, in 20-byte client
// messages to the root: the first of type _NET_STARTUP_INFO_BEGIN, the rest
// _NET_STARTUP_INFO, all from a window of this connection.
void broadcast(const lk_x11::X11Connection& x, const std::string& message) {
    const auto atoms = lk_x11::intern_atoms(x.get(), {"_NET_STARTUP_INFO_BEGIN", "_NET_STARTUP_INFO"});
    const lk_x11::OwnWindow sender(x.get(), x.root(), XCB_CW_OVERRIDE_REDIRECT, {1});
    const size_t total = message.size() + 1;
    for (size_t offset = 0; offset < total; offset += 20) {
        auto event = lk_x11::client_message(sender.get(), offset == 0 ? atoms[0] : atoms[1], 8);
        const size_t chunk = std::min<size_t>(20, total - offset);
        std::memcpy(event.data.data8, message.c_str() + offset, chunk);
        lk_x11::send_to_root(x.get(), x.root(), XCB_EVENT_MASK_PROPERTY_CHANGE, event);
    }
    // A round trip (as XSync makes one): the server may drop what a client
    // that hangs up right after writing has sent, unless it has taken it.
    lk_x11::intern_atoms(x.get(), {"_NET_STARTUP_INFO"});
}

}  // namespace

void end_launch_feedback() {
    const std::optional<std::string> startup_id = lk_launcher::variable("DESKTOP_STARTUP_ID");
    if (startup_id) end_launch_feedback_of(*startup_id);
}

void end_launch_feedback_of(const std::string& id) {
    const char* const display_name = std::getenv("DISPLAY");
    if (display_name == nullptr || *display_name == '\0' || id.empty()) return;
    const lk_x11::X11Connection x(display_name, lk_x11::Clock::now() + kFeedbackBudget);
    if (!x) return;
    broadcast(x, remove_message(id));
}

}  // namespace lk_startup
