#include "X11Activation.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "X11Resources.h"

namespace lk_x11 {

std::optional<xcb_timestamp_t> launch_time_from_startup_id(const char* startup_id) {
    if (startup_id == nullptr) return std::nullopt;
    const std::string id = startup_id;
    const size_t at = id.rfind("_TIME");
    if (at == std::string::npos) return std::nullopt;
    const std::string digits = id.substr(at + 5);
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 0xFFFFFFFFull) return std::nullopt;  // X times are 32 bits
    return static_cast<xcb_timestamp_t>(value);
}

namespace {

using Event = Owned<xcb_generic_event_t>;

// The property change an event reports, or null for any other event.
const xcb_property_notify_event_t* property_change(const Event& event) {
    // The top bit marks an event another client sent.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return nullptr;
    return reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
}

// Takes the events this connection has read or can read without waiting;
// true once accept(change) holds for a property change.
template <typename Accept>
bool take_pending_events(const X11Connection& x, Accept& accept) {
    while (const Event event{x11()->poll_for_event(x.get())}) {
        const auto* const change = property_change(event);
        if (change != nullptr && accept(*change)) return true;
    }
    return false;
}

// Takes this connection's events until accept(change) holds (true) or end
// passes (false). Waits on the connection's socket, never by sleeping; a
// connection the server closed, or the deadline shut, has nothing more to
// wait for.
template <typename Accept>
bool take_events_until(const X11Connection& x, Clock::time_point end, Accept accept) {
    x11()->flush(x.get());
    while (true) {
        if (take_pending_events(x, accept)) return true;
        if (!x) return false;
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{x11()->get_file_descriptor(x.get()), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        if (ready == -1 && errno != EINTR) return false;
    }
}

}  // namespace

std::optional<xcb_timestamp_t> server_time(const X11Connection& x, milliseconds timeout) {
    const auto atoms = intern_atoms(x.get(), {"_LONEKEEP_TIMESTAMP"});
    const OwnWindow window(x.get(), x.root(), XCB_CW_EVENT_MASK, {XCB_EVENT_MASK_PROPERTY_CHANGE});
    x11()->change_property(x.get(), XCB_PROP_MODE_APPEND, window.get(), atoms[0], XCB_ATOM_STRING,
                           8, 0, nullptr);
    std::optional<xcb_timestamp_t> time;
    take_events_until(x, Clock::now() + timeout, [&](const xcb_property_notify_event_t& change) {
        if (change.window != window.get()) return false;
        time = change.time;
        return true;
    });
    return time;
}

xcb_window_t active_window(const X11Connection& x, xcb_atom_t net_active_window) {
    Property value;
    if (!read_property(x.get(), x.root(), net_active_window, XCB_ATOM_WINDOW, value)) {
        return XCB_WINDOW_NONE;
    }
    if (value.type != XCB_ATOM_WINDOW || value.format != 32 || value.value.size() < sizeof(xcb_window_t)) {
        return XCB_WINDOW_NONE;
    }
    xcb_window_t window;
    std::memcpy(&window, value.value.data(), sizeof window);
    return window;
}

bool wait_until_active(const X11Connection& x, xcb_window_t window, xcb_atom_t net_active_window,
                       milliseconds timeout) {
    if (active_window(x, net_active_window) == window) return true;
    return take_events_until(x, Clock::now() + timeout,
                             [&](const xcb_property_notify_event_t& change) {
                                 if (change.window != x.root() || change.atom != net_active_window) {
                                     return false;
                                 }
                                 return active_window(x, net_active_window) == window;
                             });
}

}  // namespace lk_x11
