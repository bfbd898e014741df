#include "X11Library.h"

#include <dlfcn.h>

#include "DynamicSymbols.h"

namespace lk_x11 {

namespace {

using lk_dl::resolve;

const Xlib* load_xlib() {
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
                          resolve(library, "XSetIOErrorHandler", xlib.SetIOErrorHandler) &&
                          resolve(library, "XSelectInput", xlib.SelectInput) &&
                          resolve(library, "XChangeProperty", xlib.ChangeProperty) &&
                          resolve(library, "XCreateWindow", xlib.CreateWindow) &&
                          resolve(library, "XDestroyWindow", xlib.DestroyWindow) &&
                          resolve(library, "XPending", xlib.Pending) &&
                          resolve(library, "XNextEvent", xlib.NextEvent);
    resolve(library, "XSetIOErrorExitHandler", xlib.SetIOErrorExitHandler);
    return complete ? &xlib : nullptr;
}

}  // namespace

const Xlib* xlib() {
    static const Xlib* const loaded = load_xlib();
    return loaded;
}

}  // namespace lk_x11
