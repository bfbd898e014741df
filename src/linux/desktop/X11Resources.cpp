/*
 * Wraps the X requests that the activation code makes. Requests that have replies are split into
 * sending and reading, so several can share one round trip, and failures come back as ordinary
 * results. The functions use x11() without a null check, so they need a connection made after the
 * libraries loaded.
 */
#include "X11Resources.h"

#include <cstring>

namespace lk_x11 {

std::vector<xcb_atom_t> intern_atoms(xcb_connection_t* connection,
                                     std::initializer_list<const char*> names) {
    const X11Library* const x = x11();
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const char* name : names) {
        // All requests go out before the first reply is awaited. The 0 asks the server to create
        // an atom that does not exist yet.
        cookies.push_back(x->intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name));
    }
    std::vector<xcb_atom_t> atoms;
    for (const auto cookie : cookies) {
        xcb_generic_error_t* error = nullptr;
        const Owned<xcb_intern_atom_reply_t> reply(x->intern_atom_reply(connection, cookie, &error));
        std::free(error);
        // A failed name still takes its place, since callers pick atoms by position.
        atoms.push_back(reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE});
    }
    return atoms;
}

PropertyRequest::PropertyRequest(xcb_connection_t* connection, xcb_window_t window,
                                 xcb_atom_t property, xcb_atom_t type)
    // The length counts 4-byte units: the largest asks for the whole value.
    : connection_(connection),
      cookie_(x11()->get_property(connection, 0, window, property, type, 0, UINT32_MAX / 4)) {}

// Call it once per request, as fetching the reply uses up the cookie. On false, out is left
// untouched; a property of another type gives true with an empty value.
bool PropertyRequest::read(Property& out) {
    const X11Library* const x = x11();
    xcb_generic_error_t* error = nullptr;
    const Owned<xcb_get_property_reply_t> reply(x->get_property_reply(connection_, cookie_, &error));
    std::free(error);
    if (!reply || reply->type == XCB_ATOM_NONE) return false;
    out.type = reply->type;
    out.format = reply->format;
    const int length = x->get_property_value_length(reply.get());
    out.value.assign(static_cast<const char*>(x->get_property_value(reply.get())),
                     static_cast<size_t>(length));
    return true;
}

// values carries no count to xcb, which reads one entry per bit set in mask, so the two must
// agree.
OwnWindow::OwnWindow(xcb_connection_t* connection, xcb_window_t root, uint32_t mask,
                     std::initializer_list<uint32_t> values)
    : connection_(connection), window_(x11()->generate_id(connection)) {
    x11()->create_window(connection, 0, window_, root, -100, -100, 1, 1, 0,
                         XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, mask, values.begin());
}

// Must run while the connection still exists; the flush sends the queued destroy request.
OwnWindow::~OwnWindow() {
    x11()->destroy_window(connection_, window_);
    x11()->flush(connection_);
}

xcb_client_message_event_t client_message(xcb_window_t window, xcb_atom_t type, uint8_t format) {
    xcb_client_message_event_t event;
    // Data words the caller leaves unset reach the receiver as zero.
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = format;
    event.window = window;
    event.type = type;
    return event;
}

// The event goes to the root, while event.window still names the window concerned. It is only
// queued here; the caller flushes.
void send_to_root(xcb_connection_t* connection, xcb_window_t root, uint32_t event_mask,
                  const xcb_client_message_event_t& event) {
    // The wire form of an event is always 32 bytes, as this struct is.
    static_assert(sizeof event == 32, "an X event is 32 bytes");
    x11()->send_event(connection, 0, root, event_mask, reinterpret_cast<const char*>(&event));
}

}  // namespace lk_x11
