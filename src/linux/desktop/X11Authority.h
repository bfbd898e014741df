// Internal to Lonekeep, not API: the user's cookie for an X server.
//
// A server that wants a cookie refuses a connection without one. The user's
// cookies are in $XAUTHORITY (or ~/.Xauthority), each filed under the
// server's address and display number; libXau reads the file. By the X
// convention a server reached over a local socket, or over TCP on this
// machine's loopback (an ssh-forwarded display), is filed under this host's
// name, and any other server under its network address.
#pragma once

#include "X11Library.h"

namespace lk_x11 {

class X11Cookie {
public:
    // The cookie for display number of the server at the other end of the
    // connected socket fd; none when the file has none for it.
    X11Cookie(int fd, int number);
    ~X11Cookie();
    X11Cookie(const X11Cookie&) = delete;
    X11Cookie& operator=(const X11Cookie&) = delete;

    // What xcb sends with the connection set-up; null for no cookie.
    xcb_auth_info_t* info() { return entry_ != nullptr ? &info_ : nullptr; }

private:
    Xauth* entry_ = nullptr;
    xcb_auth_info_t info_{};
};

}  // namespace lk_x11
