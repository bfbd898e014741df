#include "X11Resources.h"

#include <algorithm>
#include <vector>

namespace lk_x11 {

namespace {

// The library's own connections, whose I/O errors end only the request.
// Xlib's handler takes no user data, hence the process-wide list; the
// handler the application had is installed while the list is empty.
class IOErrorTrap {
public:
    static void add(Display* display) {
        const std::lock_guard<std::mutex> lock(mutex());
        if (trapped().empty()) previous() = xlib()->SetIOErrorHandler(&IOErrorTrap::handle);
        trapped().push_back(display);
        xlib()->SetIOErrorExitHandler(display, &IOErrorTrap::keep_running, nullptr);
    }

    static void remove(Display* display) {
        const std::lock_guard<std::mutex> lock(mutex());
        auto& list = trapped();
        list.erase(std::remove(list.begin(), list.end(), display), list.end());
        if (list.empty()) xlib()->SetIOErrorHandler(previous());
    }

private:
    static int handle(Display* display) {
        XIOErrorHandler pass_on;
        {
            const std::lock_guard<std::mutex> lock(mutex());
            const auto& list = trapped();
            if (std::find(list.begin(), list.end(), display) != list.end()) return 0;
            pass_on = previous();
        }
        return pass_on != nullptr ? pass_on(display) : 0;
    }

    // Returning tells Xlib to go on with the display marked dead.
    static void keep_running(Display*, void*) {}

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Display*>& trapped() {
        static std::vector<Display*> displays;
        return displays;
    }
    static XIOErrorHandler& previous() {
        static XIOErrorHandler handler = nullptr;
        return handler;
    }
};

}  // namespace

OwnDisplay::OwnDisplay(const char* name) : display_(xlib()->OpenDisplay(name)) {
    if (display_ != nullptr && xlib()->SetIOErrorExitHandler != nullptr) IOErrorTrap::add(display_);
}

OwnDisplay::~OwnDisplay() {
    if (display_ == nullptr) return;
    xlib()->CloseDisplay(display_);
    if (xlib()->SetIOErrorExitHandler != nullptr) IOErrorTrap::remove(display_);
}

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
