// Internal to Lonekeep, not API: owning wrappers for Xlib resources and a
// scoped trap for X protocol errors.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "X11Library.h"

namespace lk_x11 {

struct DisplayCloser {
    void operator()(Display* display) const;
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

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
