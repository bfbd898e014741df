// X11 clients for the focus tests: a connection that reads root properties
// and waits for client messages, and a fake window manager that publishes a
// client list of windows it names itself.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lktest {

class XConnection {
public:
    // Opens display_name; ok() tells whether that worked.
    explicit XConnection(const std::string& display_name);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool ok() const { return display_ != nullptr; }
    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    void select_root_events(long mask);
    // The next client message of that type, if one arrives within timeout.
    std::optional<XClientMessageEvent> wait_for_client_message(Atom type,
                                                               std::chrono::milliseconds timeout);
    // Client messages of that type the server has sent this client so far
    // (after a round trip, so everything sent before the call is in).
    std::vector<XClientMessageEvent> received_client_messages(Atom type);
    // Startup-notification messages ("remove: ID=...") broadcast on the root
    // so far, reassembled from their 20-byte client messages as a launcher's
    // monitor does; needs select_root_events(PropertyChangeMask).
    std::vector<std::string> startup_messages();

    // "_NET_CLIENT_LIST" of the root, empty when absent.
    std::vector<Window> client_list();
    // "_NET_ACTIVE_WINDOW" of the root, 0 when absent.
    Window active_window();
    // "_NET_WM_NAME", else WM_NAME, else "".
    std::string window_name(Window window);
    // The (last) listed client named name, once the window manager lists it;
    // 0 when none is listed within timeout.
    Window wait_for_managed_window(const std::string& name, std::chrono::milliseconds timeout);

private:
    Display* display_;
};

// Plays the window manager on a server that has none: holds
// SubstructureRedirect on the root (so activation requests come to it) and
// publishes "_NET_CLIENT_LIST" for windows it creates and names.
class FakeWm : public XConnection {
public:
    explicit FakeWm(const std::string& display_name);

    Window create_window();
    void set_net_wm_name(Window window, const std::string& name);
    // "_NET_WM_NAME" with type STRING instead of UTF8_STRING.
    void set_net_wm_name_as_string(Window window, const std::string& name);
    void set_wm_name(Window window, const std::string& name);
    void publish_client_list(const std::vector<Window>& windows);
    void destroy_window(Window window);
};

}  // namespace lktest
