// Internal to Lonekeep, not API: owning wrappers for what an X request of the
// library's own makes or receives, and the few requests it sends.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "X11Library.h"

namespace lk_x11 {

// xcb's replies, events and errors are malloc'ed for the caller.
struct FreeDeleter {
    void operator()(void* data) const { std::free(data); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// The atoms of names, in order, asked for in one round of requests; none
// for a name the server did not answer.
std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* connection,
                                     std::initializer_list<const char*> names);

// The whole value of a window property, as one request returns it.
struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    int format = 0;  // 8, 16 or 32 bits per item
    std::string value;
};

// A request for a whole property value, sent now and read on demand, so that
// many can be in flight at once.
class PropertyRequest {
public:
    PropertyRequest(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                    xcb_atom_t type);
    // True when the property exists: out has its type and format, and its
    // value when the type is the one requested (of another type, the server
    // sends none). False for an absent property, a window that is gone (an
    // error of this request alone) and a broken connection.
    bool read(Property& out);

private:
    xcb_connection_t* connection_;
    xcb_get_property_cookie_t cookie_;
};

inline bool read_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                          xcb_atom_t type, Property& out) {
    return PropertyRequest(connection, window, property, type).read(out);
}

// An input-only window of this connection, 1x1 and out of sight, destroyed
// with the handle.
class OwnWindow {
public:
    // mask and values as for CreateWindow: the attributes, in bit order.
    OwnWindow(xcb_connection_t* connection, xcb_window_t root, uint32_t mask,
              std::initializer_list<uint32_t> values);
    ~OwnWindow();
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;
    xcb_window_t get() const { return window_; }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_;
};

// A client message of format 32 or 8 to window about type.
xcb_client_message_event_t client_message(xcb_window_t window, xcb_atom_t type, uint8_t format);

// Sends event to the root with event_mask: how the EWMH and startup
// notification conventions reach the window manager and the launcher.
void send_to_root(xcb_connection_t* connection, xcb_window_t root, uint32_t event_mask,
                  const xcb_client_message_event_t& event);

}  // namespace lk_x11
