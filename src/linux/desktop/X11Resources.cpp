#include "X11Resources.h"

namespace lk_x11 {

void DisplayCloser::operator()(Display* display) const { xlib()->CloseDisplay(display); }

OwnWindow::~OwnWindow() {
    if (window_ != None) xlib()->DestroyWindow(display_, window_);
}

void XFreeDeleter::operator()(unsigned char* data) const { xlib()->Free(data); }

bool read_property(Display* display, Window window, Atom property, Atom type, Property& out) {
    unsigned long bytes_after = 0;
    unsigned char* data = nullptr;
    const int status = xlib()->GetWindowProperty(display, window, property, 0, ~0L, False,
                                                 type, &out.type, &out.format, &out.count,
                                                 &bytes_after, &data);
    out.data.reset(data);
    return status == Success && data != nullptr;
}

std::mutex XErrorTrap::mutex_;
std::atomic<Display*> XErrorTrap::trapped_{nullptr};
std::atomic<XErrorHandler> XErrorTrap::previous_{nullptr};

XErrorTrap::XErrorTrap(Display* display) : lock_(mutex_) {
    trapped_.store(display);
    previous_.store(xlib()->SetErrorHandler(&XErrorTrap::handle));
}

XErrorTrap::~XErrorTrap() {
    xlib()->SetErrorHandler(previous_.load());
    trapped_.store(nullptr);
}

int XErrorTrap::handle(Display* display, XErrorEvent* error) {
    if (display == trapped_.load()) return 0;
    // previous_ is only unset before the first trap has finished
    // installing; an error of another connection in that instant is lost.
    const XErrorHandler previous = previous_.load();
    return previous != nullptr ? previous(display, error) : 0;
}

}  // namespace lk_x11
