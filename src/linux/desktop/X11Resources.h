// Internal to Lonekeep, not API: owning wrappers for Xlib resources and a
// scoped trap for X protocol errors.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "X11Library.h"

namespace lk_x11 {

// A connection of the library's own, closed with the handle. A broken
// connection (the server gone) is an I/O error, and Xlib's answer to one is
// to end the process: its process-wide handler runs (the application's, which
// may well exit too), then the display's exit handler, exit() by default.
// For this connection neither runs: Xlib marks it dead, every later call on
// it fails at once, and the request that used it reports failure. I/O errors
// of the application's own connections still go to the handler it installed.
// libX11 before 1.7 has no exit handler per display; there an I/O error
// still ends the process, as one inside XOpenDisplay does everywhere.
class OwnDisplay {
public:
    explicit OwnDisplay(const char* name);
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }

private:
    Display* display_;
};

// A window this connection created, destroyed with the handle.
class OwnWindow {
public:
    OwnWindow(Display* display, Window window) : display_(display), window_(window) {}
    ~OwnWindow();
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;
    Window get() const { return window_; }

private:
    Display* display_;
    Window window_;
};

struct XFreeDeleter {
    void operator()(unsigned char* data) const;
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// The whole value of a window property, as one request returns it.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    XData data;
};

// Reads the whole value in one request. True when the request succeeded and
// returned data; an absent property gives Success without data, hence false.
bool read_property(Display* display, Window window, Atom property, Atom type, Property& out);

// Xlib sends every protocol error to one process-wide handler, and the default
// one ends the process: a window destroyed while it is being read must not do
// that. While a trap lives, errors of its display are dropped (the request
// that caused one reports failure to its caller), and errors of any other
// connection go on to the handler that was installed before. The handler takes
// no user data, hence the static state; traps are taken one at a time.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

private:
    static int handle(Display* display, XErrorEvent* error);

    static std::mutex mutex_;
    static std::atomic<Display*> trapped_;
    // Kept after the trap ends, for a thread already inside handle().
    static std::atomic<XErrorHandler> previous_;

    std::lock_guard<std::mutex> lock_;
};

}  // namespace lk_x11
