// Internal to Lonekeep, not API: libX11, loaded at the first X11 focus
// request. Linked, it would be loaded with the five libraries it needs by
// every process that uses Lonekeep, secondaries that only hand over a request
// included: that cost more than the rest of such a process's start.
//
// Only the X11 code of this folder includes this header: Xlib's macros (None,
// Bool, Status) stay out of every other file.
#pragma once

#include <X11/Xlib.h>

namespace lk_x11 {

// The Xlib functions the library calls.
struct Xlib {
    decltype(&::XOpenDisplay) OpenDisplay = nullptr;
    decltype(&::XCloseDisplay) CloseDisplay = nullptr;
    decltype(&::XInternAtom) InternAtom = nullptr;
    decltype(&::XGetWindowProperty) GetWindowProperty = nullptr;
    decltype(&::XFree) Free = nullptr;
    decltype(&::XSendEvent) SendEvent = nullptr;
    decltype(&::XFlush) Flush = nullptr;
    decltype(&::XSetErrorHandler) SetErrorHandler = nullptr;
    decltype(&::XSetIOErrorHandler) SetIOErrorHandler = nullptr;
    // libX11 1.7 and later; null before.
    void (*SetIOErrorExitHandler)(Display*, void (*)(Display*, void*), void*) = nullptr;
    decltype(&::XSelectInput) SelectInput = nullptr;
    decltype(&::XChangeProperty) ChangeProperty = nullptr;
    decltype(&::XCreateWindow) CreateWindow = nullptr;
    decltype(&::XDestroyWindow) DestroyWindow = nullptr;
    decltype(&::XPending) Pending = nullptr;
    decltype(&::XNextEvent) NextEvent = nullptr;
};

// Xlib's functions, or null when libX11 cannot be loaded. Loaded once, on
// the first call, from whichever thread makes it.
const Xlib* xlib();

}  // namespace lk_x11
