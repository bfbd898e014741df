#include "X11Library.h"

#include <dlfcn.h>

#include "DynamicSymbols.h"

namespace lk_x11 {

namespace {

using lk_dl::resolve;

bool resolve_xcb(void* library, X11Library& x) {
    return resolve(library, "xcb_connect_to_fd", x.connect_to_fd) &&
           resolve(library, "xcb_disconnect", x.disconnect) &&
           resolve(library, "xcb_connection_has_error", x.connection_has_error) &&
           resolve(library, "xcb_get_file_descriptor", x.get_file_descriptor) &&
           resolve(library, "xcb_get_setup", x.get_setup) &&
           resolve(library, "xcb_setup_roots_iterator", x.setup_roots_iterator) &&
           resolve(library, "xcb_screen_next", x.screen_next) &&
           resolve(library, "xcb_generate_id", x.generate_id) &&
           resolve(library, "xcb_flush", x.flush) &&
           resolve(library, "xcb_poll_for_event", x.poll_for_event) &&
           resolve(library, "xcb_intern_atom", x.intern_atom) &&
           resolve(library, "xcb_intern_atom_reply", x.intern_atom_reply) &&
           resolve(library, "xcb_get_property", x.get_property) &&
           resolve(library, "xcb_get_property_reply", x.get_property_reply) &&
           resolve(library, "xcb_get_property_value", x.get_property_value) &&
           resolve(library, "xcb_get_property_value_length", x.get_property_value_length) &&
           resolve(library, "xcb_change_property", x.change_property) &&
           resolve(library, "xcb_change_window_attributes", x.change_window_attributes) &&
           resolve(library, "xcb_create_window", x.create_window) &&
           resolve(library, "xcb_destroy_window", x.destroy_window) &&
           resolve(library, "xcb_send_event", x.send_event);
}

bool resolve_xau(void* library, X11Library& x) {
    return resolve(library, "XauGetBestAuthByAddr", x.get_best_auth_by_addr) &&
           resolve(library, "XauDisposeAuth", x.dispose_auth);
}

const X11Library* load() {
    // Never closed: a connection may outlive any one request's use of them.
    void* const xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    void* const xau = ::dlopen("libXau.so.6", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr || xau == nullptr) return nullptr;
    static X11Library library;
    return resolve_xcb(xcb, library) && resolve_xau(xau, library) ? &library : nullptr;
}

}  // namespace

const X11Library* x11() {
    static const X11Library* const loaded = load();
    return loaded;
}

}  // namespace lk_x11
