/*
 * Plays the window manager's side of an X display for tests, and reads back what clients see and
 * send there. FakeWm writes names and the client list as properties; XConnection reads properties
 * and collects client messages from its own connection. Writes end in XSync, so another connection
 * sees them once the call returns. The message readers drain one shared event queue and drop what
 * they do not look for, so a search for one type loses waiting messages of another.
 */
#include "fake_wm.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <thread>

namespace lktest {

// XOpenDisplay gives null when the display cannot be opened; the destructor allows for that, the
// other methods need an open display.
XConnection::XConnection(const std::string& display_name)
    : display_(XOpenDisplay(display_name.c_str())) {}

XConnection::~XConnection() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

// The mask replaces the one this connection had on the root. After XSync the server has applied
// it, so events sent from then on are not missed.
void XConnection::select_root_events(long mask) {
    XSelectInput(display_, root(), mask);
    XSync(display_, False);
}

std::optional<XClientMessageEvent> XConnection::wait_for_client_message(
    Atom type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The queue is emptied before poll: Xlib may have read events off the socket already, and
        // poll would not wake for those.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == type) {
                return event.xclient;
            }
        }
        // Rounded down to whole milliseconds, so 0.6 ms left counts as 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
}

std::vector<XClientMessageEvent> XConnection::received_client_messages(Atom type) {
    // The round trip brings in every event the server sent before its reply, so nothing needs to
    // be waited for.
    XSync(display_, False);
    std::vector<XClientMessageEvent> out;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == type) {
            out.push_back(event.xclient);
        }
    }
    return out;
}

// A message comes in pieces of 20 bytes and ends at a zero byte: 45 bytes take three events, the
// last with 5 bytes and the zero. Exactly 20 bytes take a second event that starts with the zero.
// A message whose zero has not come is left out. The sender's window is not looked at, so pieces
// of two messages must not mix.
std::vector<std::string> XConnection::startup_messages() {
    const Atom begin = atom("_NET_STARTUP_INFO_BEGIN");
    const Atom more = atom("_NET_STARTUP_INFO");
    XSync(display_, False);
    std::vector<std::string> messages;
    std::string current;
    bool open = false;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != ClientMessage) continue;
        const auto& m = event.xclient;
        if (m.message_type == begin) {
            current.clear();
            open = true;
        } else if (m.message_type != more || !open) {
            continue;
        }
        for (int i = 0; i < 20 && open; ++i) {
            if (m.data.b[i] == '\0') {
                messages.push_back(current);
                open = false;
            } else {
                current += m.data.b[i];
            }
        }
    }
    return messages;
}

namespace {

// The whole value of a property as raw items, or nullopt when it is absent.
struct RawProperty {
    Atom type = None;
    int format = 0;
    // Counted in items of format bits, not in bytes. Format 32 fills items, format 8 fills bytes.
    unsigned long count = 0;
    std::vector<unsigned char> bytes;
    std::vector<unsigned long> items;
};

std::optional<RawProperty> read_raw(Display* display, Window window, Atom property,
                                    Atom type) {
    RawProperty out;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // A property of another type than asked for still succeeds, with no items, so callers check
    // for empty as well as for nullopt.
    if (XGetWindowProperty(display, window, property, 0, ~0L, False, type, &out.type,
                           &out.format, &out.count, &after, &data) != Success ||
        data == nullptr) {
        return std::nullopt;
    }
    if (out.format == 32) {
        // Xlib hands over 32-bit items as C longs, 8 bytes each on 64-bit Linux, whatever the
        // format says.
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        out.items.assign(longs, longs + out.count);
    } else if (out.format == 8) {
        out.bytes.assign(data, data + out.count);
    }
    XFree(data);
    return out;
}

}  // namespace

std::vector<Window> XConnection::client_list() {
    const auto list = read_raw(display_, root(), atom("_NET_CLIENT_LIST"), XA_WINDOW);
    if (!list) return {};
    return std::vector<Window>(list->items.begin(), list->items.end());
}

Window XConnection::active_window() {
    const auto active = read_raw(display_, root(), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    return active && !active->items.empty() ? active->items[0] : 0;
}

std::string XConnection::window_name(Window window) {
    auto name = read_raw(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    // Empty also when _NET_WM_NAME has a type other than UTF8_STRING; the older WM_NAME then
    // decides.
    if (!name || name->bytes.empty()) name = read_raw(display_, window, XA_WM_NAME, XA_STRING);
    if (!name) return "";
    return std::string(name->bytes.begin(), name->bytes.end());
}

Window XConnection::wait_for_managed_window(const std::string& name, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        Window found = 0;
        for (const Window window : client_list()) {
            // No break: among windows of the same name the last in the list wins.
            if (window_name(window) == name) found = window;
        }
        if (found != 0 || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

FakeWm::FakeWm(const std::string& display_name) : XConnection(display_name) {
    // X lets one client at a time select this mask on the root, so the display must have no other
    // window manager.
    if (ok()) select_root_events(SubstructureRedirectMask);
}

Window FakeWm::create_window() {
    // Never mapped: the window exists to carry properties.
    const Window window = XCreateSimpleWindow(display(), root(), 0, 0, 100, 100, 0, 0, 0);
    XSync(display(), False);
    return window;
}

namespace {

void set_text(Display* display, Window window, Atom property, Atom type,
              const std::string& text) {
    XChangeProperty(display, window, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(display, False);
}

}  // namespace

void FakeWm::set_net_wm_name(Window window, const std::string& name) {
    set_text(display(), window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), name);
}

void FakeWm::set_net_wm_name_as_string(Window window, const std::string& name) {
    // With this type window_name finds no UTF8_STRING bytes and falls back to WM_NAME.
    set_text(display(), window, atom("_NET_WM_NAME"), XA_STRING, name);
}

void FakeWm::set_wm_name(Window window, const std::string& name) {
    set_text(display(), window, XA_WM_NAME, XA_STRING, name);
}

void FakeWm::publish_client_list(const std::vector<Window>& windows) {
    // Xlib expects an array of longs for format 32, the same layout that read_raw takes apart.
    std::vector<long> ids(windows.begin(), windows.end());
    XChangeProperty(display(), root(), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(ids.data()),
                    static_cast<int>(ids.size()));
    XSync(display(), False);
}

void FakeWm::destroy_window(Window window) {
    // The published client list stays as it was and still names the window until
    // publish_client_list is called again.
    XDestroyWindow(display(), window);
    XSync(display(), False);
}

}  // namespace lktest
