// Internal to Lonekeep, not API: libX11, loaded at the first X11 focus
// request. Linked, it would be loaded with the five libraries it needs by
// every process that uses Lonekeep, secondaries that only hand over a request
// included: that cost more than the rest of such a process's start.
#pragma once

#include <X11/Xlib.h>
#include <dlfcn.h>

#include "DynamicSymbols.h"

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
    decltype(&::XSelectInput) SelectInput = nullptr;
    decltype(&::XChangeProperty) ChangeProperty = nullptr;
    decltype(&::XCreateWindow) CreateWindow = nullptr;
    decltype(&::XDestroyWindow) DestroyWindow = nullptr;
    decltype(&::XPending) Pending = nullptr;
    decltype(&::XNextEvent) NextEvent = nullptr;
};

namespace detail {

using lk_dl::resolve;

inline const Xlib* load_xlib() {
    // Never closed: Xlib keeps process-wide state, its error handler above all.
    void* const library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Xlib xlib;
    const bool complete = resolve(library, "XOpenDisplay", xlib.OpenDisplay) &&
                          resolve(library, "XCloseDisplay", xlib.CloseDisplay) &&
                          resolve(library, "XInternAtom", xlib.InternAtom) &&
                          resolve(library, "XGetWindowProperty", xlib.GetWindowProperty) &&
                          resolve(library, "XFree", xlib.Free) &&
                          resolve(library, "XSendEvent", xlib.SendEvent) &&
                          resolve(library, "XFlush", xlib.Flush) &&
                          resolve(library, "XSetErrorHandler", xlib.SetErrorHandler) &&
                          resolve(library, "XSelectInput", xlib.SelectInput) &&
                          resolve(library, "XChangeProperty", xlib.ChangeProperty) &&
                          resolve(library, "XCreateWindow", xlib.CreateWindow) &&
                          resolve(library, "XDestroyWindow", xlib.DestroyWindow) &&
                          resolve(library, "XPending", xlib.Pending) &&
                          resolve(library, "XNextEvent", xlib.NextEvent);
    return complete ? &xlib : nullptr;
}

}  // namespace detail

// Xlib's functions, or null when libX11 cannot be loaded. Loaded once, on
// the first call, from whichever thread makes it.
inline const Xlib* xlib() {
    static const Xlib* const loaded = detail::load_xlib();
    return loaded;
}

}  // namespace lk_x11
