// Internal to Lonekeep, not API: libxcb and libXau, loaded at the first X11
// request. Linked, they would be loaded by every process that uses Lonekeep,
// secondaries that only hand over a request included.
//
// The library speaks to X servers through xcb rather than Xlib: xcb takes a
// socket the library opened itself (so that a deadline can end every wait on
// it), reports errors per request and a broken connection per connection, and
// keeps no process-wide handlers that the application's own X code relies on.
//
// Only the X11 code of this folder includes this header.
#pragma once

#include <X11/Xauth.h>
#include <xcb/xcb.h>

namespace lk_x11 {

// The xcb and Xau functions the library calls.
struct X11Library {
    decltype(&::xcb_connect_to_fd) connect_to_fd = nullptr;
    decltype(&::xcb_disconnect) disconnect = nullptr;
    decltype(&::xcb_connection_has_error) connection_has_error = nullptr;
    decltype(&::xcb_get_file_descriptor) get_file_descriptor = nullptr;
    decltype(&::xcb_get_setup) get_setup = nullptr;
    decltype(&::xcb_setup_roots_iterator) setup_roots_iterator = nullptr;
    decltype(&::xcb_screen_next) screen_next = nullptr;
    decltype(&::xcb_generate_id) generate_id = nullptr;
    decltype(&::xcb_flush) flush = nullptr;
    decltype(&::xcb_poll_for_event) poll_for_event = nullptr;
    decltype(&::xcb_intern_atom) intern_atom = nullptr;
    decltype(&::xcb_intern_atom_reply) intern_atom_reply = nullptr;
    decltype(&::xcb_get_property) get_property = nullptr;
    decltype(&::xcb_get_property_reply) get_property_reply = nullptr;
    decltype(&::xcb_get_property_value) get_property_value = nullptr;
    decltype(&::xcb_get_property_value_length) get_property_value_length = nullptr;
    decltype(&::xcb_change_property) change_property = nullptr;
    decltype(&::xcb_change_window_attributes) change_window_attributes = nullptr;
    decltype(&::xcb_create_window) create_window = nullptr;
    decltype(&::xcb_destroy_window) destroy_window = nullptr;
    decltype(&::xcb_send_event) send_event = nullptr;
    // libXau: the user's cookies ($XAUTHORITY or ~/.Xauthority).
    decltype(&::XauGetBestAuthByAddr) get_best_auth_by_addr = nullptr;
    decltype(&::XauDisposeAuth) dispose_auth = nullptr;
};

// The functions, or null when either library cannot be loaded. Loaded once,
// on the first call, from whichever thread makes it.
const X11Library* x11();

}  // namespace lk_x11
