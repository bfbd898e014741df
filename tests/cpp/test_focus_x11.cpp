// X11 window activation on a private Xvfb: against a fake window manager that
// checks the request field by field, and end to end with openbox and real
// client windows.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LinuxAppInstance.h"
#include "LinuxFocusImpl.h"
#include "Lonekeep.h"
#include "fake_wm.h"
#include "focus_support.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FocusX11 : public ::testing::Test {
protected:
    void SetUp() override {
        LK_REQUIRE_DESKTOP(lktest::XvfbServer::installed(), "Xvfb is not installed");
        server = std::make_unique<lktest::XvfbServer>();
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
        env.unset("WAYLAND_DISPLAY");
        env.set("DISPLAY", server->display());
        wm = std::make_unique<lktest::FakeWm>(server->display());
        ASSERT_TRUE(wm->ok());
        net_active_window = wm->atom("_NET_ACTIVE_WINDOW");
    }

    Window named_window(const std::string& name) {
        const Window window = wm->create_window();
        wm->set_net_wm_name(window, name);
        return window;
    }

    // The server's current time, from a property change of our own.
    Time server_time() {
        const Window window = wm->create_window();
        XSelectInput(wm->display(), window, PropertyChangeMask);
        XChangeProperty(wm->display(), window, XA_WM_NAME, XA_STRING, 8, PropModeAppend,
                        nullptr, 0);
        XEvent event;
        XWindowEvent(wm->display(), window, PropertyChangeMask, &event);
        wm->destroy_window(window);
        return event.xproperty.time;
    }

    void set_active(Window window) {
        const unsigned long value = window;
        XChangeProperty(wm->display(), wm->root(), net_active_window, XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(wm->display(), False);
    }

    // Windows the fake window manager was asked to activate so far.
    std::vector<Window> activations() {
        std::vector<Window> out;
        for (const auto& message : wm->received_client_messages(net_active_window)) {
            out.push_back(message.window);
        }
        return out;
    }

    lktest::ScopedEnv env;
    std::unique_ptr<lktest::XvfbServer> server;
    std::unique_ptr<lktest::FakeWm> wm;
    Atom net_active_window = None;
};

// A window manager that activates what it is asked to: another client that
// sees the request (SubstructureNotify) and sets _NET_ACTIVE_WINDOW, on a
// thread of its own.
class ObligingWindowManager {
public:
    explicit ObligingWindowManager(const std::string& display)
        : x_(display), thread_([this] { serve(); }) {}
    ~ObligingWindowManager() { thread_.join(); }

private:
    void serve() {
        const Atom active = x_.atom("_NET_ACTIVE_WINDOW");
        x_.select_root_events(SubstructureNotifyMask);
        XSync(x_.display(), False);
        ready_ = true;
        if (const auto request = x_.wait_for_client_message(active, 30s)) {
            const unsigned long window = request->window;
            XChangeProperty(x_.display(), x_.root(), active, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&window), 1);
            XSync(x_.display(), False);
        }
    }

public:
    std::atomic<bool> ready_{false};

private:
    lktest::XConnection x_;
    std::thread thread_;
};

TEST_F(FocusX11, RequestCarriesTheEwmhFieldsAndATimestamp) {
    const Window target = named_window("Editor");
    wm->publish_client_list({named_window("Editor - notes.txt"), named_window("editor"), target});
    struct Row {
        std::optional<std::string> startup_id;
        long expected_time;  // -1: the server's current time
    };
    const Row rows[] = {
        {std::nullopt, -1},
        {"launcher-42-host-app-1_TIME12345", 12345},
        {"gtk-launch-1234-host-app-0_TIME0", -1},  // no user event: no time
        {"id-without-time", -1},
        {"x_TIME99999999999", -1},  // above 32 bits
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.startup_id.value_or("(unset)"));
        lktest::ScopedEnv scoped;
        row.startup_id ? scoped.set("DESKTOP_STARTUP_ID", *row.startup_id)
                       : scoped.unset("DESKTOP_STARTUP_ID");
        const Time before = server_time();

        // Nobody makes the window active here: sent, but not a success.
        EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor"));

        const auto messages = wm->received_client_messages(net_active_window);
        ASSERT_EQ(messages.size(), 1u);
        const XClientMessageEvent& m = messages[0];
        EXPECT_EQ(m.type, ClientMessage);
        EXPECT_TRUE(m.send_event);
        EXPECT_EQ(m.window, target);
        EXPECT_EQ(m.format, 32);
        EXPECT_EQ(m.data.l[0], 1);
        if (row.expected_time >= 0) {
            EXPECT_EQ(m.data.l[1], row.expected_time);
        } else {
            EXPECT_GE(static_cast<Time>(m.data.l[1]), before) << "not the server's time";
            EXPECT_LE(static_cast<Time>(m.data.l[1]), server_time());
        }
        for (int i = 2; i < 5; ++i) EXPECT_EQ(m.data.l[i], 0) << "data.l[" << i << "]";
    }
}

TEST_F(FocusX11, SuccessOnlyOnceTheWindowManagerShowsTheWindowActive) {
    const Window target = named_window("Editor");
    wm->publish_client_list({target});
    {
        ObligingWindowManager obliging(server->display());
        ASSERT_TRUE(lktest::eventually([&] { return obliging.ready_.load(); }, 30s));
        EXPECT_TRUE(LinuxFocusImpl::focus_window_x11("Editor"));
    }
    EXPECT_EQ(activations(), (std::vector<Window>{target}));
    // Already active: still asked, and true at once.
    EXPECT_TRUE(LinuxFocusImpl::focus_window_x11("Editor"));
    // Another window made active meanwhile: false.
    const Window other = named_window("Other");
    wm->publish_client_list({target, other});
    set_active(other);
    EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor"));
}

// Which window of the list a title selects. The name of each listed window
// is set the way the row says.
struct NameRow {
    const char* what;
    struct Names {
        std::optional<std::string> net_wm_name, net_wm_name_as_string, wm_name;
    };
    std::vector<Names> windows;
    std::string title;
    int expected;  // index into windows, -1 for none
};

TEST_F(FocusX11, SelectsTheFirstWindowWhoseNameIsExactlyTheTitle) {
    const std::optional<std::string> none;
    const NameRow rows[] = {
        {"WM_NAME when there is no _NET_WM_NAME", {{none, none, "Editor"}}, "Editor", 0},
        {"a differing _NET_WM_NAME hides WM_NAME",
         {{"Other", none, "Editor"}, {"Editor", none, none}},
         "Editor",
         1},
        {"_NET_WM_NAME of another type never matches",
         {{none, "Editor", "Editor"}},
         "Editor",
         -1},
        {"first of two equal names", {{"Editor", none, none}, {"Editor", none, none}}, "Editor", 0},
        {"no prefix, extension or case match",
         {{"Edit", none, none}, {"Editor - notes.txt", none, none}, {"EDITOR", none, none}},
         "Editor",
         -1},
        {"unnamed windows are skipped", {{none, none, none}, {"Editor", none, none}}, "Editor", 1},
        {"the empty title matches no empty name", {{"", none, ""}}, "", -1},
        {"UTF-8 names compare as bytes",
         {{"\xCE\xA9mega", none, none}, {"\xCE\xA9mega \xF0\x9F\x98\x80", none, none}},
         "\xCE\xA9mega \xF0\x9F\x98\x80",
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<Window> windows;
        for (const auto& names : row.windows) {
            const Window window = wm->create_window();
            if (names.net_wm_name) wm->set_net_wm_name(window, *names.net_wm_name);
            if (names.net_wm_name_as_string) {
                wm->set_net_wm_name_as_string(window, *names.net_wm_name_as_string);
            }
            if (names.wm_name) wm->set_wm_name(window, *names.wm_name);
            windows.push_back(window);
        }
        wm->publish_client_list(windows);

        // The fake window manager activates nothing, so the result is false.
        EXPECT_FALSE(LinuxFocusImpl::focus_window_x11(row.title));
        const std::vector<Window> expected =
            row.expected >= 0 ? std::vector<Window>{windows[static_cast<size_t>(row.expected)]}
                              : std::vector<Window>{};
        EXPECT_EQ(activations(), expected);
    }
}

TEST_F(FocusX11, NothingToActivateGivesFalse) {
    EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor")) << "no client list";

    wm->publish_client_list({});
    EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor")) << "empty client list";

    // A list that is not of 32-bit window ids must not be read as one.
    const unsigned char bytes[] = {1, 2, 3};
    XChangeProperty(wm->display(), wm->root(), wm->atom("_NET_CLIENT_LIST"), XA_WINDOW, 8,
                    PropModeReplace, bytes, 3);
    XSync(wm->display(), False);
    EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor")) << "client list of format 8";

    wm->publish_client_list({named_window("Other")});
    EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor")) << "no match";

    env.set("DISPLAY", ":65000");
    EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor")) << "no server";
    env.unset("DISPLAY");
    EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor")) << "no display named";
    EXPECT_TRUE(activations().empty());
}

// Records X errors in place of the default handler, which would end the test.
int g_errors = 0;
Display* g_error_display = nullptr;
unsigned char g_error_code = 0;

int record_error(Display* display, XErrorEvent* error) {
    ++g_errors;
    g_error_display = display;
    g_error_code = error->error_code;
    return 0;
}

class RecordedXErrors {
public:
    RecordedXErrors() : original_(XSetErrorHandler(&record_error)) {
        g_errors = 0;
        g_error_display = nullptr;
    }
    ~RecordedXErrors() { XSetErrorHandler(original_); }
    // True when the recording handler is still the installed one.
    bool still_installed() {
        const XErrorHandler current = XSetErrorHandler(&record_error);
        return current == &record_error;
    }

private:
    XErrorHandler original_;
};

TEST_F(FocusX11, WindowDestroyedBeforeItsNameIsReadIsSkipped) {
    RecordedXErrors errors;
    const Window gone = named_window("Editor");
    const Window target = named_window("Editor");
    wm->publish_client_list({gone, target});
    wm->destroy_window(gone);

    LinuxFocusImpl::focus_window_x11("Editor");
    EXPECT_EQ(activations(), (std::vector<Window>{target}));
    EXPECT_EQ(g_errors, 0) << "an error of the scan reached the process's handler";
    EXPECT_TRUE(errors.still_installed()) << "the previous handler was not restored";
}

// A display that forwards to the real one until a client's connection sends
// marker (a request naming it, say). Then it closes both sides, as a server
// that dies in the middle of a request does (Cut); or it forwards nothing
// more on that connection and keeps it open, as a server that hangs does
// (Stall); or it still forwards the server's answers but takes nothing more
// from the client, whose next write finds the server gone (StopReading).
class XProxy {
public:
    enum class Then { Cut,
                      Stall,
                      StopReading };

    XProxy(const std::string& server_display, std::string marker, Then then)
        : server_path_("/tmp/.X11-unix/X" + server_display.substr(1)),
          marker_(std::move(marker)),
          then_(then) {
        for (int number = 800; number < 900 && display_.empty(); ++number) {
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, name.c_str(), name.size());
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::access(name.c_str(), F_OK) != 0 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0) {
                listener_ = fd;
                display_ = ":" + std::to_string(number);
            } else {
                ::close(fd);
            }
        }
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        thread_ = std::thread([this] { serve(); });
    }
    ~XProxy() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        if (listener_ >= 0) ::close(listener_);
    }
    // ":N", or "" when no display number was free.
    const std::string& display() const { return display_; }

private:
    int connect_to_server() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, server_path_.c_str(), server_path_.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // fds[i] and fds[i ^ 1] are the two ends of one connection from 2 on:
    // even the client's, odd the server's.
    void serve() {
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<std::string> sent;  // what each client sent so far
        while (::poll(fds.data(), fds.size(), -1) > 0 && fds[0].revents == 0) {
            if (fds[1].revents & POLLIN) {
                fds.push_back({::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                fds.push_back({connect_to_server(), POLLIN, 0});
                sent.emplace_back();
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char chunk[4096];
                const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
                const bool from_client = i % 2 == 0;
                std::string& seen = sent[(i - 2) / 2];
                if (from_client && got > 0) seen.append(chunk, static_cast<size_t>(got));
                const bool marked = seen.find(marker_) != std::string::npos;
                if (marked && then_ == Then::Stall && got > 0) {
                    fds[i].events = fds[i ^ 1].events = 0;  // kept open, never read again
                    continue;
                }
                if (marked && then_ == Then::StopReading && from_client && got > 0) {
                    ::shutdown(fds[i].fd, SHUT_RD);
                    fds[i].events = 0;  // the client's hang-up still shows
                }
                const bool cut = marked && then_ == Then::Cut;
                if (got <= 0 || cut ||
                    ::send(fds[i ^ 1].fd, chunk, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                    for (const size_t end : {i, i ^ 1}) {
                        if (fds[end].fd >= 0) ::close(fds[end].fd);
                        fds[end].fd = -1;
                    }
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        }
    }

    std::string server_path_, marker_, display_;
    Then then_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

int g_application_io_errors = 0;
int count_io_error(Display*) {
    ++g_application_io_errors;
    return 0;
}

bool sigpipe_blocked_or_pending() {
    sigset_t mask, pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

// The X server goes away while the request reads the client list: it hangs
// up, or it answers the atoms and then takes no more, so that the request's
// next write fails (EPIPE, and SIGPIPE for the writing thread). The request
// fails; the application lives on (a lost connection that ended the process
// would end this test binary), its own Xlib I/O-error handler unaware of an
// error that was not its connection's and still installed, its signal mask
// as it was.
TEST_F(FocusX11, ConnectionLostDuringTheRequestEndsOnlyTheRequest) {
    wm->publish_client_list({named_window("Editor")});
    for (const auto then : {XProxy::Then::Cut, XProxy::Then::StopReading}) {
        SCOPED_TRACE(then == XProxy::Then::Cut ? "hang-up" : "stops reading");
        const XProxy proxy(server->display(), "_NET_CLIENT_LIST", then);
        ASSERT_FALSE(proxy.display().empty()) << "no free display number";
        env.set("DISPLAY", proxy.display());
        g_application_io_errors = 0;
        const XIOErrorHandler original = XSetIOErrorHandler(&count_io_error);
        EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor"));
        EXPECT_EQ(XSetIOErrorHandler(original), &count_io_error) << "the handler was replaced";
        EXPECT_EQ(g_application_io_errors, 0) << "the application's handler saw the request's error";
        EXPECT_FALSE(sigpipe_blocked_or_pending()) << "SIGPIPE left blocked or pending";
    }
}

// An X server that stops answering at any point of the request: the
// request ends within its one step (about two seconds), as for a server that
// never answered at all. Rows: where the server stops.
TEST_F(FocusX11, ServerThatStallsMidRequestCostsAtMostOneStep) {
    wm->publish_client_list({named_window("Editor")});
    env.unset("DESKTOP_STARTUP_ID");  // the request asks the server's time
    const std::string set_up("l\0\x0b\0", 4);
    struct Row {
        const char* what;
        std::string marker;
    };
    const Row rows[] = {
        {"at the connection set-up", set_up},
        {"at the first request", "_NET_CLIENT_LIST"},
        {"while it is asked its time", "_LONEKEEP_TIMESTAMP"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::future<bool> request;  // ends after the proxy, which frees it
        const XProxy proxy(server->display(), row.marker, XProxy::Then::Stall);
        ASSERT_FALSE(proxy.display().empty()) << "no free display number";
        env.set("DISPLAY", proxy.display());
        lktest::expect_fails_in_time(
            request, [] { return LinuxFocusImpl::focus_window_x11("Editor"); }, "the X server");
    }
}

// A server that wants a cookie, as a desktop session's does. The request
// finds the user's cookie in XAUTHORITY where xauth files it: under this
// host's name for the local socket and for TCP on the loopback (an
// ssh-forwarded display). Without the cookie the server refuses, and the
// request fails at once.
TEST(FocusX11Cookie, RequestShowsTheUsersCookie) {
    const auto xauth = lktest::find_program("xauth");
    LK_REQUIRE_DESKTOP(lktest::XvfbServer::installed() && xauth, "Xvfb or xauth is not installed");
    const lktest::TempDir dir("x11-cookie");
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 32; ++i) cookie += "0123456789abcdef"[random() % 16];
    ASSERT_TRUE(lktest::run_and_capture(
        {*xauth, "-f", dir.file("server"), "add", ":0", "MIT-MAGIC-COOKIE-1", cookie}));
    const lktest::XvfbServer server({dir.file("server"), true});
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(lktest::run_and_capture(
        {*xauth, "-f", dir.file("client"), "add", server.display(), ".", cookie}));
    lktest::ScopedEnv env;
    env.unset("WAYLAND_DISPLAY");
    env.set("XAUTHORITY", dir.file("client"));
    lktest::FakeWm wm(server.display());
    ASSERT_TRUE(wm.ok());
    const Window target = wm.create_window();
    wm.set_net_wm_name(target, "Editor");
    wm.publish_client_list({target});
    const Atom net_active_window = wm.atom("_NET_ACTIVE_WINDOW");

    const std::string number = server.display().substr(1);
    // Each look at the messages takes those that came since the last.
    for (const std::string& display : {":" + number, "127.0.0.1:" + number}) {
        SCOPED_TRACE(display);
        env.set("DISPLAY", display);
        LinuxFocusImpl::focus_window_x11("Editor");
        EXPECT_EQ(wm.received_client_messages(net_active_window).size(), 1u)
            << "the request did not reach the server";

        env.set("XAUTHORITY", dir.file("none"));
        const auto start = Clock::now();
        EXPECT_FALSE(LinuxFocusImpl::focus_window_x11("Editor"));
        EXPECT_LT(Clock::now() - start, 2s) << "a refusal is an answer";
        EXPECT_EQ(wm.received_client_messages(net_active_window).size(), 0u);
        env.set("XAUTHORITY", dir.file("client"));
    }
}

// The dispatcher over a reachable X server: which strategies run.
TEST_F(FocusX11, DispatcherUsesX11OnlyWithoutWayland) {
    const Window target = named_window("Editor");
    wm->publish_client_list({target});
    LinuxAppInstance instance;
    lktest::StandInTools tools;
    for (const auto& program : lktest::StandInTools::programs()) tools.set_exit_status(program, 1);

    set_active(target);  // the window manager's answer, seen at once
    instance.FocusWindow(L"Editor");
    EXPECT_EQ(activations(), (std::vector<Window>{target}));
    EXPECT_TRUE(tools.call_order().empty()) << "tools ran after the X11 request succeeded";

    // Sent, but the window manager did not make it active: the tools run.
    set_active(None);
    instance.FocusWindow(L"Editor");
    EXPECT_EQ(activations(), (std::vector<Window>{target}));
    EXPECT_EQ(tools.call_order(), (std::vector<std::string>{"wmctrl", "xdotool"}));
    tools.clear_calls();

    instance.FocusWindow(L"Nothing by that name");
    EXPECT_TRUE(activations().empty());
    EXPECT_EQ(tools.call_order(), (std::vector<std::string>{"wmctrl", "xdotool"}));

    tools.clear_calls();
    lktest::ScopedEnv wayland;
    wayland.set("WAYLAND_DISPLAY", "");
    instance.FocusWindow(L"Editor");
    EXPECT_TRUE(activations().empty()) << "X11 was used although WAYLAND_DISPLAY is set";
    EXPECT_EQ(tools.call_order(),
              (std::vector<std::string>{"swaymsg", "hyprctl", "wmctrl", "xdotool"}));
}

// The primary answers the activation request with its window's title, which
// only it knows: the secondary has that window raised.
TEST_F(FocusX11, ActivatePrimaryRaisesTheWindowItsAnswerNames) {
    const Window other = named_window("Notes");
    const Window target = named_window("Notes: 3 received");
    wm->publish_client_list({other, target});
    const std::string name = lktest::unique_app_name("activate-title");
    lktest::AppCleanup cleanup(name);
    LK_init(name.c_str(), nullptr, false);
    ASSERT_TRUE(LK_is_primary_instance());
    IPCMsg activation;
    LK_create_IPCMsg(&activation, LK_ACTIVATION_HANDLE, [](const IPCMsgData*) { LK_reply(L"Notes: 3 received"); });
    LK_register_msg(&activation);

    EXPECT_EQ(lktest::run_and_capture({LK_FOCUS_PATH, name, "--activate"}), "activated 1\n");
    // This window manager never confirms, so wmctrl may ask again.
    const std::vector<Window> asked = activations();
    ASSERT_FALSE(asked.empty());
    for (const Window window : asked) EXPECT_EQ(window, target);
    LK_release();
}

// Startup notification: what a quitting secondary broadcasts for its
// DESKTOP_STARTUP_ID, reassembled from the client messages on the root.
std::vector<std::string> startup_messages(lktest::XConnection& x) {
    const Atom begin = x.atom("_NET_STARTUP_INFO_BEGIN");
    const Atom more = x.atom("_NET_STARTUP_INFO");
    XSync(x.display(), False);
    std::vector<std::string> messages;
    std::string current;
    bool open = false;
    while (XPending(x.display()) > 0) {
        XEvent event;
        XNextEvent(x.display(), &event);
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

TEST_F(FocusX11, QuittingSecondaryEndsTheLaunchFeedbackUnlessItHandedTheIdOver) {
    lktest::XConnection launcher(server->display());
    ASSERT_TRUE(launcher.ok());
    launcher.select_root_events(PropertyChangeMask);
    const std::string name = lktest::unique_app_name("startup-remove");
    lktest::AppCleanup cleanup(name);
    LK_init(name.c_str(), nullptr, false);
    ASSERT_TRUE(LK_is_primary_instance());

    // A quoting-hostile id, longer than one 20-byte message.
    const std::string id = "launcher/app \"x\" \\ 1234-host_TIME42";
    lktest::ScopedEnv scoped;
    scoped.set("DESKTOP_STARTUP_ID", id);
    ASSERT_TRUE(lktest::run_and_capture({LK_PEER_PATH, name, "--quit-immediate"}));
    EXPECT_EQ(startup_messages(launcher),
              (std::vector<std::string>{R"(remove: ID="launcher/app \"x\" \\ 1234-host_TIME42")"}));

    // The activation request reached a primary that does not handle it:
    // nobody else ends the launch.
    ASSERT_TRUE(lktest::run_and_capture({LK_FOCUS_PATH, name, "No such window"}));
    EXPECT_EQ(startup_messages(launcher),
              (std::vector<std::string>{R"(remove: ID="launcher/app \"x\" \\ 1234-host_TIME42")"}));

    // Handled by the primary: the secondary stays silent, and the primary
    // ends the launch once its callback has returned, though the callback
    // (as Tk's would) did nothing with the id.
    IPCMsg activation;
    LK_create_IPCMsg(&activation, LK_ACTIVATION_HANDLE, [](const IPCMsgData*) {});
    LK_register_msg(&activation);
    ASSERT_TRUE(lktest::run_and_capture({LK_FOCUS_PATH, name, "No such window"}));
    std::vector<std::string> from_primary;
    lktest::eventually([&] {
        for (const std::string& message : startup_messages(launcher)) from_primary.push_back(message);
        return !from_primary.empty();
    });
    EXPECT_EQ(from_primary, (std::vector<std::string>{R"(remove: ID="launcher/app \"x\" \\ 1234-host_TIME42")"}));

    // No id, or no X11: nothing.
    scoped.unset("DESKTOP_STARTUP_ID");
    ASSERT_TRUE(lktest::run_and_capture({LK_PEER_PATH, name, "--quit-immediate"}));
    EXPECT_TRUE(startup_messages(launcher).empty());
    LK_release();
}

// A real EWMH window manager with real client windows.
class FocusOpenbox : public ::testing::Test {
protected:
    void SetUp() override {
        LK_REQUIRE_DESKTOP(lktest::XvfbServer::installed(), "Xvfb is not installed");
        for (const char* program : {"openbox", "xterm", "xlogo"}) {
            ASSERT_TRUE(lktest::find_program(program)) << program << " is not installed";
        }
        server = std::make_unique<lktest::XvfbServer>();
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
        env.unset("WAYLAND_DISPLAY");
        env.set("DISPLAY", server->display());
        start({*lktest::find_program("openbox"), "--sm-disable"});
    }

    void start(const std::vector<std::string>& argv) {
        lktest::BackgroundProcess::Options options;
        options.env = {"DISPLAY=" + server->display(), "HOME=" + home.path()};
        processes.push_back(std::make_unique<lktest::BackgroundProcess>(argv, options));
    }

    lktest::ScopedEnv env;
    lktest::TempDir home{"openbox-home"};
    std::unique_ptr<lktest::XvfbServer> server;
    std::vector<std::unique_ptr<lktest::BackgroundProcess>> processes;
};

TEST_F(FocusOpenbox, FocusWindowActivatesTheRequestedWindow) {
    const std::string first = "Lonekeep e2e: it's \"one\" [1]";
    const std::string second = "Lonekeep e2e two ($HOME)";
    start({*lktest::find_program("xterm"), "-title", first, "-e", "sleep", "600"});
    start({*lktest::find_program("xlogo"), "-title", second});
    lktest::XConnection x(server->display());
    ASSERT_TRUE(x.ok());
    const Window first_window = x.wait_for_managed_window(first, 60s);
    const Window second_window = x.wait_for_managed_window(second, 60s);
    ASSERT_NE(first_window, 0u) << "openbox never listed the xterm";
    ASSERT_NE(second_window, 0u) << "openbox never listed the xlogo";

    const std::string name = lktest::unique_app_name("focus-openbox");
    lktest::AppCleanup cleanup(name);
    LK_init(name.c_str(), nullptr, false);
    const std::wstring first_wide(first.begin(), first.end());
    const std::wstring second_wide(second.begin(), second.end());
    // Whichever was active at the start, the active window changes at least once.
    for (const auto& [title, window] : {std::pair{first_wide, first_window},
                                        std::pair{second_wide, second_window},
                                        std::pair{first_wide, first_window}}) {
        LK_focus_window(title.c_str());
        EXPECT_TRUE(lktest::eventually([&] { return x.active_window() == window; }, 20s))
            << "active window is " << x.active_window() << ", expected " << window;
    }
    LK_release();
}

}  // namespace

// No window is titled exactly so: the real wmctrl and xdotool run after the
// X11 request and must not take a window whose title merely contains the
// text, in any case ("Notes" once raised "Meeting Notes - Editor").
TEST_F(FocusOpenbox, ToolsRaiseNoWindowWhoseTitleOnlyContainsTheText) {
    for (const char* program : {"wmctrl", "xdotool"}) {
        ASSERT_TRUE(lktest::find_program(program)) << program << " is not installed";
    }
    lktest::XConnection x(server->display());
    ASSERT_TRUE(x.ok());
    start({*lktest::find_program("xlogo"), "-title", "Meeting Notes - Editor"});
    start({*lktest::find_program("xlogo"), "-title", "Terminal"});
    ASSERT_NE(x.wait_for_managed_window("Meeting Notes - Editor", 60s), 0u);
    ASSERT_NE(x.wait_for_managed_window("Terminal", 60s), 0u);
    start({*lktest::find_program("xlogo"), "-title", "Other"});
    const Window other = x.wait_for_managed_window("Other", 60s);
    ASSERT_NE(other, 0u);
    LinuxAppInstance instance;
    ASSERT_TRUE(instance.raise_window(L"Other"));

    for (const wchar_t* title : {L"Notes", L"term", L"notes", L"Meeting.*"}) {
        EXPECT_FALSE(instance.raise_window(title));
        EXPECT_EQ(x.active_window(), other) << "another window was raised";
    }
}
