// The desktops people use, each started for real and headless: two windows,
// the second made active, then LK_focus_window (through lk_focus, a process
// of its own) for the first, and the first verified active.
//
//   kwin_x11 and mutter as X11 window managers on Xvfb, xterm windows;
//   kwin_wayland (--virtual) with native Qt windows and Xwayland xterms;
//   mutter headless on Wayland with a GTK primary: the secondary's launch
//   token reaches gtk_window_set_startup_id byte for byte.
//
// On kwin_x11, mutter --x11 and kwin_wayland, a GTK window that is a
// Lonekeep primary is also raised from under another window by
// LK_activate_primary, which knows no title.
//
// Each desktop runs on its own D-Bus session bus and runtime directory.
// With LK_FOCUS_COST_RUNS=N in the environment, each focus step calls
// LK_focus_window N times and prints the median cost of one call.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_wm.h"
#include "focus_support.h"
#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using lktest::copy_executable;
using lktest::tail_of;

// The last "active" or "inactive" a window fixture printed.
std::string window_state(const std::string& log) {
    std::string state;
    for (const auto& line : lktest::lines_of(log)) {
        if (line == "active" || line == "inactive") state = line;
    }
    return state;
}

// GTK and Qt are not built with ThreadSanitizer: in a window fixture built
// with it, their own synchronisation shows as data races and ends the
// process. The library code those tests reach runs under the other
// sanitizer builds and in the tests that use no toolkit.
#if defined(__SANITIZE_THREAD__)
#define LK_SKIP_TOOLKIT_UNDER_TSAN() \
    GTEST_SKIP() << "the toolkit libraries are not built with ThreadSanitizer"
#else
#define LK_SKIP_TOOLKIT_UNDER_TSAN() (void)0
#endif

bool printed(const std::string& log, const std::string& line) {
    const auto lines = lktest::lines_of(log);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A desktop session: runtime directory, home and session bus, and the
// programs started in it (stopped in reverse order).
class DesktopSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
        LK_REQUIRE_DESKTOP(lktest::find_program("dbus-daemon"), "dbus-daemon is not installed");
        bus = std::make_unique<lktest::SessionBus>(runtime.path());
        ASSERT_FALSE(bus->address().empty()) << "the session bus did not start";
        env.set("XDG_RUNTIME_DIR", runtime.path());
        env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
        env.set("HOME", home.path());
        env.unset("DISPLAY");
        env.unset("WAYLAND_DISPLAY");
        env.unset("SWAYSOCK");
        env.unset("HYPRLAND_INSTANCE_SIGNATURE");
        env.unset("XDG_ACTIVATION_TOKEN");
        env.unset("DESKTOP_STARTUP_ID");
    }

    void TearDown() override {
        while (!processes.empty()) processes.pop_back();
        // Only now: a primary still running would make its queue anew.
        primaries_cleanup.clear();
    }

    // Starts argv with the session's environment plus extra; its output
    // goes to runtime/<log>.
    lktest::BackgroundProcess& start(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& extra, const std::string& log) {
        lktest::BackgroundProcess::Options options;
        options.env = extra;
        options.log_path = runtime.file(log);
        processes.push_back(std::make_unique<lktest::BackgroundProcess>(argv, options));
        return *processes.back();
    }

    // LK_focus_window for title from a process of its own, as the instance
    // name; false when it did not finish.
    bool focus(const std::string& name, const std::string& title) {
        const char* runs = std::getenv("LK_FOCUS_COST_RUNS");
        std::vector<std::string> argv = {LK_FOCUS_PATH, name, title};
        if (runs != nullptr) argv.push_back(runs);
        const auto output = lktest::run_and_capture(argv);
        if (output && output->rfind("median_us ", 0) == 0) {
            std::printf("[ cost     ] %s: one LK_focus_window, median of %s: %s",
                        ::testing::UnitTest::GetInstance()->current_test_info()->name(), runs,
                        output->substr(10, output->find('\n') - 10).c_str());
            std::printf(" us\n");
        }
        return output && output->find("focused") != std::string::npos;
    }

    // LK_activate_primary from a process of its own, as the instance name:
    // true when the primary handled it.
    bool activate(const std::string& name) {
        return lktest::run_and_capture({LK_FOCUS_PATH, name, "--activate"}) == std::string("activated 1\n");
    }

    std::string program(const char* name) { return lktest::find_program(name).value_or(name); }

    // The GTK 4 test window as the primary of name, on GDK's backend;
    // its output goes to runtime/gtk.log.
    void start_gtk_primary(const std::string& name, const std::string& title,
                           const std::string& backend) {
        primaries_cleanup.push_back(std::make_unique<lktest::AppCleanup>(name));
        start({LK_GTK_WINDOW_PATH, name, title}, {"GDK_BACKEND=" + backend}, "gtk.log");
        ASSERT_TRUE(lktest::eventually([&] { return printed(runtime.file("gtk.log"), "shown"); }, 60s))
            << tail_of(runtime.file("gtk.log"));
    }

    lktest::ScopedEnv env;
    lktest::TempDir runtime{"desktop-run"};
    lktest::TempDir home{"desktop-home"};
    std::unique_ptr<lktest::SessionBus> bus;
    std::vector<std::unique_ptr<lktest::BackgroundProcess>> processes;
    // The names of the primaries among processes, cleaned up once they end.
    std::vector<std::unique_ptr<lktest::AppCleanup>> primaries_cleanup;
};

// ---- X11 window managers on Xvfb ---------------------------------------

struct X11Desktop {
    const char* name;
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
};

class FocusX11Desktop : public DesktopSession,
                        public ::testing::WithParamInterface<X11Desktop> {
protected:
    void SetUp() override {
        DesktopSession::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        for (const char* needed : {"Xvfb", "xterm", GetParam().argv[0].c_str()}) {
            LK_REQUIRE_DESKTOP(lktest::find_program(needed), needed << " is not installed");
        }
        server = std::make_unique<lktest::XvfbServer>();
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
        env.set("DISPLAY", server->display());
        std::vector<std::string> argv = GetParam().argv;
        argv[0] = program(argv[0].c_str());
        start(argv, {}, "wm.log");
        x = std::make_unique<lktest::XConnection>(server->display());
        ASSERT_TRUE(x->ok());
        ASSERT_TRUE(lktest::eventually(
            [&] {
                lktest::XConnection probe(server->display());
                return !probe.client_list().empty() || has_wm_check();
            },
            60s))
            << GetParam().name << " did not start: " << tail_of(runtime.file("wm.log"));
    }

    bool has_wm_check() {
        const Atom check = x->atom("_NET_SUPPORTING_WM_CHECK");
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(x->display(), x->root(), check, 0, 1, False, AnyPropertyType, &type,
                           &format, &count, &after, &data);
        if (data != nullptr) XFree(data);
        return count == 1;
    }

    Window managed_window(const std::string& title) { return x->wait_for_managed_window(title, 60s); }

    std::unique_ptr<lktest::XvfbServer> server;
    std::unique_ptr<lktest::XConnection> x;
};

TEST_P(FocusX11Desktop, FocusWindowActivatesTheFirstOfTwoXterms) {
    const std::string first = "Lonekeep desk: it's \"one\" [1]";
    const std::string second = "Lonekeep desk two ($HOME)";
    start({program("xterm"), "-title", first, "-e", "sleep", "600"}, {}, "xterm1.log");
    const Window first_window = managed_window(first);
    start({program("xterm"), "-title", second, "-e", "sleep", "600"}, {}, "xterm2.log");
    const Window second_window = managed_window(second);
    ASSERT_NE(first_window, 0u);
    ASSERT_NE(second_window, 0u);

    const std::string name = lktest::unique_app_name("focus-desk");
    lktest::AppCleanup cleanup(name);
    for (const auto& [title, window] :
         {std::pair{second, second_window}, std::pair{first, first_window}}) {
        SCOPED_TRACE(title);
        ASSERT_TRUE(focus(name, title));
        EXPECT_TRUE(lktest::eventually([&] { return x->active_window() == window; }, 20s))
            << "active window is " << x->active_window() << ", expected " << window;
    }
}

// The cover takes the focus through a name of its own: this name's
// primary would answer LK_focus_window's activation request itself.
TEST_P(FocusX11Desktop, ActivatePrimaryRaisesAGtkPrimaryFromUnderAnXterm) {
    LK_SKIP_TOOLKIT_UNDER_TSAN();
    LK_REQUIRE_DESKTOP(std::string(LK_GTK_WINDOW_PATH) != "", "the GTK 4 test window was not built");
    const std::string title = "Lonekeep GTK X11: it's \"one\" [1]";
    const std::string cover = "Lonekeep desk cover ($HOME)";
    const std::string name = lktest::unique_app_name("activate-desk");
    const std::string cover_name = lktest::unique_app_name("activate-cover");
    lktest::AppCleanup cleanup(name), cover_cleanup(cover_name);
    ASSERT_NO_FATAL_FAILURE(start_gtk_primary(name, title, "x11"));
    const Window primary = managed_window(title);
    start({program("xterm"), "-title", cover, "-e", "sleep", "600"}, {}, "xterm.log");
    const Window cover_window = managed_window(cover);
    ASSERT_NE(primary, 0u);
    ASSERT_NE(cover_window, 0u);
    ASSERT_TRUE(focus(cover_name, cover));
    ASSERT_TRUE(lktest::eventually([&] { return x->active_window() == cover_window; }, 20s))
        << "active window is " << x->active_window() << ", expected the cover " << cover_window;

    ASSERT_TRUE(activate(name));
    EXPECT_TRUE(lktest::eventually([&] { return x->active_window() == primary; }, 20s))
        << "active window is " << x->active_window() << ", expected " << primary;
}

INSTANTIATE_TEST_SUITE_P(
    WindowManagers, FocusX11Desktop,
    ::testing::Values(X11Desktop{"kwin_x11", {"kwin_x11", "--replace"}},
                      X11Desktop{"mutter", {"mutter", "--x11", "--replace", "--sm-disable"}}),
    [](const auto& info) { return std::string(info.param.name) == "kwin_x11" ? "KWinX11" : "Mutter"; });

// ---- kwin_wayland ------------------------------------------------------

class FocusKWinWayland : public DesktopSession {
protected:
    void SetUp() override {
        DesktopSession::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        LK_REQUIRE_DESKTOP(lktest::find_program("kwin_wayland"), "kwin_wayland is not installed");
        LK_REQUIRE_DESKTOP(lktest::find_program("Xwayland"), "Xwayland is not installed");
        LK_REQUIRE_DESKTOP(std::string(LK_QT_WINDOW_PATH) != "", "the Qt 6 test window was not built");
        // The installed binary carries a file capability a container may not
        // grant (exec fails with EPERM); a copy has none. Its QPA plugin only
        // serves a program named kwin_wayland.
        const std::string bin = runtime.file("bin");
        ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
        const std::string kwin = bin + "/kwin_wayland";
        ASSERT_TRUE(copy_executable(*lktest::find_program("kwin_wayland"), kwin));
        // KWin starts this once Xwayland runs, with DISPLAY set to it.
        const std::string report = bin + "/report-display";
        std::ofstream(report) << "#!/bin/sh\necho \"$DISPLAY\" > '" << runtime.file("xdisplay.tmp")
                              << "'\nmv '" << runtime.file("xdisplay.tmp") << "' '"
                              << runtime.file("xdisplay") << "'\nexec sleep 100000\n";
        ASSERT_EQ(::chmod(report.c_str(), 0755), 0);
        socket = "wayland-lk-" + std::to_string(::getpid());
        start({kwin, "--virtual", "--socket", socket, "--width", "1024", "--height", "768",
               "--xwayland", report},
              {}, "kwin.log");
        const bool up = lktest::eventually(
            [&] { return !lktest::lines_of(runtime.file("xdisplay")).empty(); }, 60s);
        ASSERT_TRUE(up) << "kwin_wayland did not start: " << tail_of(runtime.file("kwin.log"));
        xdisplay = lktest::lines_of(runtime.file("xdisplay"))[0];
        // What a Plasma session on Wayland gives its applications.
        env.set("WAYLAND_DISPLAY", socket);
        env.set("DISPLAY", xdisplay);
    }

    std::string socket, xdisplay;
};

TEST_F(FocusKWinWayland, FocusWindowActivatesANativeQtWindow) {
    LK_SKIP_TOOLKIT_UNDER_TSAN();
    const std::string first = "Lonekeep Qt: it's \"one\" [1]";
    const std::string second = "Lonekeep Qt two ($HOME)";
    const std::vector<std::string> qt_env = {"QT_QPA_PLATFORM=wayland"};
    start({LK_QT_WINDOW_PATH, first}, qt_env, "qt1.log");
    ASSERT_TRUE(lktest::eventually([&] { return printed(runtime.file("qt1.log"), "shown"); }, 60s))
        << tail_of(runtime.file("qt1.log"));
    start({LK_QT_WINDOW_PATH, second}, qt_env, "qt2.log");
    ASSERT_TRUE(lktest::eventually([&] { return printed(runtime.file("qt2.log"), "shown"); }, 60s))
        << tail_of(runtime.file("qt2.log"));

    const std::string name = lktest::unique_app_name("focus-kwl");
    lktest::AppCleanup cleanup(name);
    for (const auto& [title, log] : {std::pair{second, "qt2.log"}, std::pair{first, "qt1.log"}}) {
        SCOPED_TRACE(title);
        ASSERT_TRUE(focus(name, title));
        EXPECT_TRUE(lktest::eventually(
            [&] { return window_state(runtime.file(log)) == "active"; }, 20s))
            << tail_of(runtime.file(log));
    }
    // The other window hears of its deactivation in its own time.
    EXPECT_TRUE(lktest::eventually(
        [&] { return window_state(runtime.file("qt2.log")) == "inactive"; }, 20s))
        << tail_of(runtime.file("qt2.log"));
}

TEST_F(FocusKWinWayland, FocusWindowActivatesAnXwaylandXterm) {
    LK_REQUIRE_DESKTOP(lktest::find_program("xterm"), "xterm is not installed");
    const std::string first = "Lonekeep XW: it's \"one\" [1]";
    const std::string second = "Lonekeep XW two ($HOME)";
    lktest::XConnection x(xdisplay);
    ASSERT_TRUE(x.ok()) << "no connection to KWin's Xwayland at " << xdisplay;
    auto managed = [&](const std::string& title) { return x.wait_for_managed_window(title, 60s); };
    start({program("xterm"), "-title", first, "-e", "sleep", "600"}, {}, "xterm1.log");
    const Window first_window = managed(first);
    start({program("xterm"), "-title", second, "-e", "sleep", "600"}, {}, "xterm2.log");
    const Window second_window = managed(second);
    ASSERT_NE(first_window, 0u);
    ASSERT_NE(second_window, 0u);

    const std::string name = lktest::unique_app_name("focus-kwx");
    lktest::AppCleanup cleanup(name);
    // In a Plasma session both are set, and KWin's runner raises it; a
    // program that sees only DISPLAY (and no session bus) gets there with
    // the X11 request alone.
    for (const bool wayland_too : {true, false}) {
        SCOPED_TRACE(wayland_too ? "WAYLAND_DISPLAY and DISPLAY" : "DISPLAY only");
        lktest::ScopedEnv scoped;
        if (!wayland_too) {
            scoped.unset("WAYLAND_DISPLAY");
            scoped.unset("DBUS_SESSION_BUS_ADDRESS");
            scoped.set("XDG_RUNTIME_DIR", home.path());  // no bus socket there
        }
        for (const auto& [title, window] :
             {std::pair{second, second_window}, std::pair{first, first_window}}) {
            SCOPED_TRACE(title);
            ASSERT_TRUE(focus(name, title));
            EXPECT_TRUE(lktest::eventually([&] { return x.active_window() == window; }, 20s))
                << "active window is " << x.active_window() << ", expected " << window;
        }
    }
}

TEST_F(FocusKWinWayland, ActivatePrimaryRaisesAGtkPrimaryFromUnderAQtWindow) {
    LK_SKIP_TOOLKIT_UNDER_TSAN();
    LK_REQUIRE_DESKTOP(std::string(LK_GTK_WINDOW_PATH) != "", "the GTK 4 test window was not built");
    const std::string title = "Lonekeep GTK KWin: it's \"one\" [1]";
    const std::string cover = "Lonekeep Qt cover ($HOME)";
    const std::string name = lktest::unique_app_name("activate-kwl");
    const std::string cover_name = lktest::unique_app_name("activate-kwl-cover");
    lktest::AppCleanup cleanup(name), cover_cleanup(cover_name);
    ASSERT_NO_FATAL_FAILURE(start_gtk_primary(name, title, "wayland"));
    start({LK_QT_WINDOW_PATH, cover}, {"QT_QPA_PLATFORM=wayland"}, "qt.log");
    ASSERT_TRUE(lktest::eventually([&] { return printed(runtime.file("qt.log"), "shown"); }, 60s))
        << tail_of(runtime.file("qt.log"));
    ASSERT_TRUE(focus(cover_name, cover));
    ASSERT_TRUE(lktest::eventually([&] { return window_state(runtime.file("qt.log")) == "active"; }, 20s))
        << tail_of(runtime.file("qt.log"));
    ASSERT_TRUE(lktest::eventually([&] { return window_state(runtime.file("gtk.log")) != "active"; }, 20s))
        << tail_of(runtime.file("gtk.log"));

    ASSERT_TRUE(activate(name));
    EXPECT_TRUE(lktest::eventually([&] { return window_state(runtime.file("gtk.log")) == "active"; }, 20s))
        << tail_of(runtime.file("gtk.log"));
}

// ---- mutter on Wayland -------------------------------------------------

class FocusMutterWayland : public DesktopSession {
protected:
    void SetUp() override {
        DesktopSession::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        LK_REQUIRE_DESKTOP(lktest::find_program("mutter"), "mutter is not installed");
        LK_REQUIRE_DESKTOP(std::string(LK_GTK_WINDOW_PATH) != "",
                           "the GTK 4 test window was not built");
        socket = "wayland-lkm-" + std::to_string(::getpid());
        start({program("mutter"), "--headless", "--wayland", "--no-x11", "--wayland-display",
               socket, "--virtual-monitor", "1024x768"},
              {}, "mutter.log");
        struct stat st;
        const std::string path = runtime.file(socket);
        ASSERT_TRUE(lktest::eventually([&] { return ::stat(path.c_str(), &st) == 0; }, 60s))
            << "mutter did not start: " << tail_of(runtime.file("mutter.log"));
        env.set("WAYLAND_DISPLAY", socket);
    }

    std::string socket;
};

TEST_F(FocusMutterWayland, SecondarysTokenReachesGtkWindowSetStartupId) {
    LK_SKIP_TOOLKIT_UNDER_TSAN();
    const std::string title = "Lonekeep GTK: it's \"one\" [1]";
    const std::string name = lktest::unique_app_name("focus-mutter");
    lktest::AppCleanup cleanup(name);
    ASSERT_NO_FATAL_FAILURE(start_gtk_primary(name, title, "wayland"));

    // Launchers hand out opaque tokens; these bytes would break a careless
    // quoting or encoding on the way. The secondary names the window, or
    // leaves that to the primary (LK_activate_primary).
    const struct {
        std::string token;
        bool by_title;
    } cases[] = {
        {"lk_token-1234_TIME5678", true},
        {"tok en \"$HOME\" 'x' \\ \xCE\xA9", true},
        {"lk_token-5678_TIME9", false},
    };
    for (const auto& [token, by_title] : cases) {
        SCOPED_TRACE(token);
        lktest::ScopedEnv scoped;
        scoped.set("XDG_ACTIVATION_TOKEN", token);
        scoped.set("DESKTOP_STARTUP_ID", "not-this-one_TIME1");
        ASSERT_TRUE(by_title ? focus(name, title) : activate(name));
        EXPECT_TRUE(lktest::eventually(
            [&] { return printed(runtime.file("gtk.log"), "token " + token); }, 20s))
            << tail_of(runtime.file("gtk.log"));
    }
}

}  // namespace
