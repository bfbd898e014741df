/*
 * Fills the table of function pointers through which the X11 code reaches libxcb and libXau. The
 * first call to x11() runs fill, which opens both libraries and looks up their symbols by name. It
 * is all or nothing: one library or symbol that is missing fails the whole load, so code holding a
 * non-null table can call any entry unchecked.
 */
#include "X11Library.h"

#include "LazyLibrary.h"

namespace lk_x11 {

namespace {

// The compiler cannot tell whether a name belongs to the field beside it. A function added to
// X11Library needs its line here too, or its pointer stays null in a table that loaded
// successfully.
bool resolve_xcb(const lk_lazy::Library& library, X11Library& x) {
    return library.find("xcb_connect_to_fd", x.connect_to_fd) &&
           library.find("xcb_disconnect", x.disconnect) &&
           library.find("xcb_connection_has_error", x.connection_has_error) &&
           library.find("xcb_get_file_descriptor", x.get_file_descriptor) &&
           library.find("xcb_get_setup", x.get_setup) &&
           library.find("xcb_setup_roots_iterator", x.setup_roots_iterator) &&
           library.find("xcb_screen_next", x.screen_next) &&
           library.find("xcb_generate_id", x.generate_id) &&
           library.find("xcb_flush", x.flush) &&
           library.find("xcb_poll_for_event", x.poll_for_event) &&
           library.find("xcb_intern_atom", x.intern_atom) &&
           library.find("xcb_intern_atom_reply", x.intern_atom_reply) &&
           library.find("xcb_get_property", x.get_property) &&
           library.find("xcb_get_property_reply", x.get_property_reply) &&
           library.find("xcb_get_property_value", x.get_property_value) &&
           library.find("xcb_get_property_value_length", x.get_property_value_length) &&
           library.find("xcb_change_property", x.change_property) &&
           library.find("xcb_change_window_attributes", x.change_window_attributes) &&
           library.find("xcb_create_window", x.create_window) &&
           library.find("xcb_destroy_window", x.destroy_window) &&
           library.find("xcb_send_event", x.send_event);
}

bool resolve_xau(const lk_lazy::Library& library, X11Library& x) {
    return library.find("XauGetBestAuthByAddr", x.get_best_auth_by_addr) &&
           library.find("XauDisposeAuth", x.dispose_auth);
}

bool fill(X11Library& x) {
    // These are the runtime names, present without the development packages.
    const lk_lazy::Library xcb("libxcb.so.1");
    const lk_lazy::Library xau("libXau.so.6");
    return resolve_xcb(xcb, x) && resolve_xau(xau, x);
}

}  // namespace

// Never closed: a connection may outlive any one request's use of them.
const X11Library* x11() { return lk_lazy::load_once<X11Library>(fill); }

}  // namespace lk_x11
