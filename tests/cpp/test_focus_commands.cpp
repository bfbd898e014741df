// The compositor and tool commands, run against stand-in programs that record
// their arguments: exact arguments for awkward titles, no shell injection, the
// outcome rule, and the dispatcher's choice of strategies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LinuxAppInstance.h"
#include "LinuxFocusImpl.h"
#include "focus_support.h"
#include "test_helpers.h"

namespace {

using Args = std::vector<std::string>;
using Calls = std::vector<Args>;

class FocusCommands : public ::testing::Test {
protected:
    FocusCommands() {
        env.unset("WAYLAND_DISPLAY");
        env.unset("DISPLAY");
    }

    // Runs all four programs once: every stand-in fails but the last.
    void run_all_four(const std::string& title) {
        tools.clear_calls();
        tools.set_exit_status("swaymsg", 1);
        tools.set_exit_status("wmctrl", 1);
        env.set("DISPLAY", ":0");
        EXPECT_TRUE(LinuxFocusImpl::focus_window_wayland(title));
        EXPECT_TRUE(LinuxFocusImpl::focus_window_generic_tools(title));
    }

    lktest::ScopedEnv env;
    lktest::StandInTools tools;
};

struct TitleCase {
    const char* title;
    const char* sway_escaped;     // between "^" and "$" in swaymsg's criteria
    const char* pattern;       // between "^" and "$" for xdotool and Hyprland
};

// Each title is what a user may well put in a window title; the escaped forms
// are written out by hand.
const TitleCase kTitles[] = {
    // letters, digits and blanks pass unchanged everywhere
    {"Plain Title 42", "Plain Title 42", "Plain Title 42"},
    // single quote: the one byte single-quoting must handle
    {"it's mine", R"(it\'s mine)", "it's mine"},
    // double quote, dollar, backslash, grave accent: special in double quotes
    {R"(say "hi" $HOME \n `id`)", R"(say \"hi\" \$HOME \\n \`id\`)", R"(say "hi" \$HOME \\n `id`)"},
    // the twelve pattern characters
    {R"(^$.[]*+?()|\)", R"(\^\$\.\[\]\*\+\?\(\)\|\\)", R"(\^\$\.\[\]\*\+\?\(\)\|\\)"},
    // braces count repetitions in a pattern
    {"a.b (1) {x} x{2}", R"(a\.b \(1\) \{x\} x\{2\})", R"(a\.b \(1\) \{x\} x\{2\})"},
    // newline and tab
    {"line1\nline2\tend", "line1\\\nline2\\\tend", "line1\nline2\tend"},
    // non-ASCII bytes pass unchanged
    {"\xCE\xA9mega \xE2\x80\x93 \xF0\x9F\x98\x80", "\xCE\xA9mega \xE2\x80\x93 \xF0\x9F\x98\x80",
     "\xCE\xA9mega \xE2\x80\x93 \xF0\x9F\x98\x80"},
    // commands a careless quoting would run
    {"; touch canary", R"(\; touch canary)", "; touch canary"},
    {"$(touch canary)", R"(\$\(touch canary\))", R"(\$\(touch canary\))"},
    {"`touch canary`", R"(\`touch canary\`)", "`touch canary`"},
    {"'; touch canary; '", R"(\'\; touch canary\; \')", "'; touch canary; '"},
    {R"("; touch canary; ")", R"(\"\; touch canary\; \")", R"("; touch canary; ")"},
    {R"(\"; touch canary; \")", R"(\\\"\; touch canary\; \\\")", R"(\\"; touch canary; \\")"},
    {"' \"$(touch canary)\" | touch canary &", R"(\' \"\$\(touch canary\)\" \| touch canary \&)",
     R"x(' "\$\(touch canary\)" \| touch canary &)x"},
};

TEST_F(FocusCommands, EveryProgramReceivesTheTitleByteForByte) {
    for (const auto& c : kTitles) {
        SCOPED_TRACE(c.title);
        const std::string title = c.title;
        run_all_four(title);

        EXPECT_EQ(tools.calls("swaymsg"),
                  (Calls{{"[title=\"^" + std::string(c.sway_escaped) + "$\"] focus"}}));
        const std::string exact = "^" + std::string(c.pattern) + "$";
        EXPECT_EQ(tools.calls("hyprctl"), (Calls{{"dispatch", "focuswindow", "title:" + exact}}));
        EXPECT_EQ(tools.calls("wmctrl"), (Calls{{"-F", "-a", title}}));
        EXPECT_EQ(tools.calls("xdotool"),
                  (Calls{{"search", "--onlyvisible", "--name", exact, "windowactivate", "--sync"}}));
        EXPECT_FALSE(tools.has_file("canary")) << "a command in the title ran";
    }
}

// Each program is started with its arguments as a list: no shell reads the
// title, so none can misquote it.
TEST_F(FocusCommands, HelpersRunWithoutAShell) {
    run_all_four("it's \"mine\" $HOME");
    for (const auto& program : lktest::StandInTools::programs()) {
        EXPECT_FALSE(tools.started_by_shell(program)) << program;
    }
}

// What one strategy call runs and returns, for chosen exit statuses.
struct OutcomeCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> statuses;  // program, "N" | "signal" | "missing"
    bool expected;
    std::vector<std::string> expected_order;
};

void apply(lktest::StandInTools& tools, const OutcomeCase& c) {
    for (const auto& [program, status] : c.statuses) {
        if (status == "signal") {
            tools.kill_by_signal(program);
        } else if (status == "missing") {
            tools.uninstall(program);
        } else {
            tools.set_exit_status(program, std::stoi(status));
        }
    }
}

TEST_F(FocusCommands, WaylandTriesSwayThenHyprland) {
    const OutcomeCase cases[] = {
        {"sway succeeds", {}, true, {"swaymsg"}},
        {"sway fails", {{"swaymsg", "2"}}, true, {"swaymsg", "hyprctl"}},
        {"sway missing", {{"swaymsg", "missing"}}, true, {"hyprctl"}},
        {"sway killed, hyprctl fails", {{"swaymsg", "signal"}, {"hyprctl", "1"}}, false,
         {"swaymsg", "hyprctl"}},
        {"both missing", {{"swaymsg", "missing"}, {"hyprctl", "missing"}}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lktest::StandInTools fresh;
        apply(fresh, c);
        EXPECT_EQ(LinuxFocusImpl::focus_window_wayland("Editor"), c.expected);
        EXPECT_EQ(fresh.call_order(), c.expected_order);
    }
}

TEST_F(FocusCommands, GenericToolsTryWmctrlThenXdotoolOnlyWithADisplay) {
    struct Row {
        OutcomeCase outcome;
        std::optional<std::string> display;
    };
    const Row rows[] = {
        {{"wmctrl succeeds", {}, true, {"wmctrl"}}, ":0"},
        {{"wmctrl fails, no DISPLAY", {{"wmctrl", "1"}}, false, {"wmctrl"}}, std::nullopt},
        {{"wmctrl fails, empty DISPLAY", {{"wmctrl", "1"}}, true, {"wmctrl", "xdotool"}}, ""},
        {{"wmctrl killed", {{"wmctrl", "signal"}}, true, {"wmctrl", "xdotool"}}, ":0"},
        {{"both fail", {{"wmctrl", "1"}, {"xdotool", "255"}}, false, {"wmctrl", "xdotool"}}, ":0"},
        {{"wmctrl missing", {{"wmctrl", "missing"}, {"xdotool", "1"}}, false, {"xdotool"}}, ":0"},
    };
    for (const auto& [c, display] : rows) {
        SCOPED_TRACE(c.what);
        lktest::StandInTools fresh;
        lktest::ScopedEnv scoped;
        if (display) {
            scoped.set("DISPLAY", *display);
        } else {
            scoped.unset("DISPLAY");
        }
        apply(fresh, c);
        EXPECT_EQ(LinuxFocusImpl::focus_window_generic_tools("Editor"), c.expected);
        EXPECT_EQ(fresh.call_order(), c.expected_order);
    }
}

// The environment decides the strategies. DISPLAY names no reachable server
// here, so the X11 request fails and the tools run after it.
TEST_F(FocusCommands, DispatcherFollowsTheEnvironment) {
    const std::optional<std::string> unset;
    struct Row {
        std::optional<std::string> wayland, display;
        std::vector<std::string> order;  // every stand-in fails
    };
    const Row rows[] = {
        {"wayland-1", ":65000", {"swaymsg", "hyprctl", "wmctrl", "xdotool"}},
        {"", unset, {"swaymsg", "hyprctl", "wmctrl"}},
        {"wayland-1", "", {"swaymsg", "hyprctl", "wmctrl", "xdotool"}},
        {unset, ":65000", {"wmctrl", "xdotool"}},
        {unset, "", {"wmctrl", "xdotool"}},
        {unset, unset, {"wmctrl"}},
    };
    LinuxAppInstance instance;
    for (const auto& row : rows) {
        SCOPED_TRACE("WAYLAND_DISPLAY=" + row.wayland.value_or("(unset)") +
                     " DISPLAY=" + row.display.value_or("(unset)"));
        lktest::StandInTools fresh;
        for (const auto& program : lktest::StandInTools::programs()) fresh.set_exit_status(program, 1);
        lktest::ScopedEnv scoped;
        row.wayland ? scoped.set("WAYLAND_DISPLAY", *row.wayland) : scoped.unset("WAYLAND_DISPLAY");
        row.display ? scoped.set("DISPLAY", *row.display) : scoped.unset("DISPLAY");

        instance.FocusWindow(L"Editor");
        EXPECT_EQ(fresh.call_order(), row.order);
    }
}

TEST_F(FocusCommands, DispatcherStopsAtTheFirstSuccess) {
    LinuxAppInstance instance;
    env.set("WAYLAND_DISPLAY", "wayland-1");
    env.set("DISPLAY", ":65000");

    instance.FocusWindow(L"Editor");
    EXPECT_EQ(tools.call_order(), (Args{"swaymsg"}));

    tools.clear_calls();
    tools.set_exit_status("swaymsg", 1);
    tools.set_exit_status("hyprctl", 1);
    instance.FocusWindow(L"Editor");
    EXPECT_EQ(tools.call_order(), (Args{"swaymsg", "hyprctl", "wmctrl"}));
}

TEST_F(FocusCommands, DispatcherConvertsTheTitleToUtf8) {
    LinuxAppInstance instance;
    instance.FocusWindow(L"\u03A9");
    instance.FocusWindow(L"\U0001F600 x");
    EXPECT_EQ(tools.calls("wmctrl"),
              (Calls{{"-F", "-a", "\xCE\xA9"}, {"-F", "-a", "\xF0\x9F\x98\x80 x"}}));
}

TEST_F(FocusCommands, DispatcherRunsNothingForNullEmptyOrInvalidTitles) {
    LinuxAppInstance instance;
    const wchar_t invalid[] = {L'a', static_cast<wchar_t>(0x110000), L'b', 0};
    instance.FocusWindow(nullptr);
    instance.FocusWindow(L"");
    instance.FocusWindow(invalid);
    EXPECT_TRUE(tools.call_order().empty());
}

// ---- time limits ---------------------------------------------------------

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Gone, or a zombie: a killed helper is reaped by whoever adopts it once its
// watcher is gone, not by the library.
bool process_has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(FocusCommands, HelperThatNeverEndsIsKilledAndReapedAtItsDeadline) {
    tools.hang("swaymsg");
    const auto start = Clock::now();
    EXPECT_TRUE(LinuxFocusImpl::focus_window_wayland("Editor"));
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(tools.call_order(), (Args{"swaymsg", "hyprctl"}));
    const pid_t helper = tools.last_pid("swaymsg");
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(lktest::eventually([&] { return process_has_ended(helper); }, 10s))
        << "the hung helper still runs";
}

void reap_every_child(int) {
    const int saved_errno = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved_errno;
}

// However the application treats SIGCHLD (ignored, no zombies, a handler that
// reaps every child), a helper that exits with 0 counts as a success and the
// next program does not run.
TEST_F(FocusCommands, HelperOutcomeHoldsWhateverTheApplicationDoesWithSigchld) {
    struct Row {
        const char* what;
        void (*handler)(int);
        int flags;
    };
    const Row rows[] = {
        {"SIGCHLD ignored", SIG_IGN, 0},
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
        {"a handler that reaps every child", &reap_every_child, SA_RESTART},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        lktest::StandInTools fresh;
        fresh.set_exit_status("hyprctl", 1);
        struct sigaction setting {
        }, previous{};
        setting.sa_handler = row.handler;
        setting.sa_flags = row.flags;
        ::sigemptyset(&setting.sa_mask);
        ASSERT_EQ(::sigaction(SIGCHLD, &setting, &previous), 0);
        const bool focused = LinuxFocusImpl::focus_window_wayland("Editor");
        ::sigaction(SIGCHLD, &previous, nullptr);
        EXPECT_TRUE(focused);
        EXPECT_EQ(fresh.call_order(), (Args{"swaymsg"}));
    }
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int) { ++g_interrupts; }

// Every tool hangs: the request still ends, and Ctrl+C reaches the caller
// meanwhile (std::system ignored it while it waited).
TEST_F(FocusCommands, WholeRequestEndsInAboutFiveSecondsAndLeavesSignalsAlone) {
    for (const auto& program : lktest::StandInTools::programs()) tools.hang(program);
    env.set("WAYLAND_DISPLAY", "wayland-1");
    env.set("DISPLAY", ":65000");
    struct sigaction handler {}, previous {};
    handler.sa_handler = &count_interrupt;
    ::sigemptyset(&handler.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &handler, &previous), 0);
    g_interrupts = 0;
    std::thread interrupter([&] {
        lktest::eventually([&] { return tools.last_pid("swaymsg") > 0; }, 30s);
        ::kill(::getpid(), SIGINT);
    });

    const auto start = Clock::now();
    EXPECT_FALSE(LinuxAppInstance().raise_window(L"Editor"));
    const auto took = Clock::now() - start;
    interrupter.join();

    EXPECT_LT(took, 8s) << "about five seconds allowed, with room for a loaded machine";
    EXPECT_TRUE(lktest::eventually([] { return g_interrupts.load() == 1; }, 10s))
        << "SIGINT did not reach the caller while a helper ran";
    struct sigaction now {};
    ::sigaction(SIGINT, &previous, &now);
    EXPECT_EQ(now.sa_handler, &count_interrupt) << "the caller's SIGINT handler was replaced";
    // Killed with its watcher; the helper ends a moment after the signal.
    for (const auto& program : tools.call_order()) {
        const pid_t pid = tools.last_pid(program);
        EXPECT_TRUE(lktest::eventually([&] { return process_has_ended(pid); }, 10s)) << program;
    }
}

TEST_F(FocusCommands, HelpersDoNotInheritTheLock) {
    const std::string name = lktest::unique_app_name("focus-lockfd");
    lktest::AppCleanup cleanup(name);
    LinuxAppInstance instance;
    instance.init(name.c_str());
    ASSERT_GE(instance.lock_fd, 0);
    tools.set_exit_status("wmctrl", 1);
    env.set("DISPLAY", ":65000");

    tools.watch_file(LinuxAppInstance::lock_file_path(name));

    instance.FocusWindow(L"Editor");
    for (const std::string program : {"wmctrl", "xdotool"}) {
        EXPECT_EQ(tools.held_watched_file(program), std::optional<bool>(false)) << program;
    }
    // No child inherits it: one that outlived the primary would keep the
    // name taken by nobody.
    EXPECT_NE(::fcntl(instance.lock_fd, F_GETFD) & FD_CLOEXEC, 0);
    instance.release();
}

// X servers that accept a connection and never answer: a local socket (the
// abstract name X clients try first) and a TCP port. Each costs about two
// seconds, then the tools run; an X client library alone would wait for ever.
class SilentXServer {
public:
    // Listens but never accepts: the kernel completes the connections.
    static std::optional<std::string> local() {
        for (int number = 700; number < 800; ++number) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
            std::memcpy(address.sun_path + 1, path.c_str(), path.size());
            const auto length =
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (::access(path.c_str(), F_OK) != 0 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 8) == 0) {
                open_fds().push_back(fd);
                return ":" + std::to_string(number);
            }
            ::close(fd);
        }
        return std::nullopt;
    }
    static std::optional<std::string> tcp() {
        for (int number = 700; number < 800; ++number) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(6000 + number));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 8) == 0) {
                open_fds().push_back(fd);
                return "127.0.0.1:" + std::to_string(number);
            }
            ::close(fd);
        }
        return std::nullopt;
    }
    static void close_all() {
        for (const int fd : open_fds()) ::close(fd);
        open_fds().clear();
    }

private:
    static std::vector<int>& open_fds() {
        static std::vector<int> fds;
        return fds;
    }
};

// A session bus that accepts and never answers: asking KWin is bounded too.
TEST_F(FocusCommands, SilentSessionBusCostsAtMostTheRequestsTime) {
    const lktest::TempDir dir("silent-bus");
    const std::string path = dir.file("bus");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
    for (const auto& program : lktest::StandInTools::programs()) tools.set_exit_status(program, 1);

    const auto start = Clock::now();
    EXPECT_FALSE(LinuxAppInstance().raise_window(L"Editor"));
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_EQ(tools.call_order(), (Args{"wmctrl"})) << "wmctrl did not run after KWin";
    ::close(fd);
}

// A session bus that answers the probe, then stalls on the real connection:
// at the authentication, or once authenticated, at the Hello call.
class StallingBus {
public:
    enum class StallAt { Authentication,
                         Hello };

    StallingBus(const std::string& path, StallAt stall_at) : stall_at_(stall_at) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0) {
            throw std::runtime_error("cannot listen at " + path);
        }
        ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    // Closing every connection also frees a client that still waits on one.
    ~StallingBus() {
        ::close(stop_[1]);
        thread_.join();
        for (const int fd : {listener_, stop_[0]}) ::close(fd);
    }

private:
    void serve() {
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<std::string> pending(2);
        while (::poll(fds.data(), fds.size(), -1) > 0 && fds[0].revents == 0) {
            if (fds[1].revents & POLLIN) {
                fds.push_back({::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                pending.emplace_back();
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char chunk[512];
                const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
                if (got <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                pending[i].append(chunk, static_cast<size_t>(got));
                for (size_t end; (end = pending[i].find("\r\n")) != std::string::npos;) {
                    answer(fds[i].fd, pending[i].substr(0, end));
                    pending[i].erase(0, end + 2);
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        }
    }

    void answer(int fd, std::string line) {
        if (!line.empty() && line[0] == '\0') line.erase(0, 1);
        std::string reply;
        if (line == "AUTH") reply = "REJECTED EXTERNAL\r\n";  // the probe
        if (line.rfind("AUTH EXTERNAL", 0) == 0 && stall_at_ == StallAt::Hello) {
            reply = "OK 0123456789abcdef0123456789abcdef\r\n";
        }
        if (line == "NEGOTIATE_UNIX_FD") reply = "AGREE_UNIX_FD\r\n";
        if (!reply.empty()) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    StallAt stall_at_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

TEST_F(FocusCommands, SessionBusThatStallsAfterTheProbeCostsAtMostTheRequestsTime) {
    for (const auto stall_at : {StallingBus::StallAt::Authentication, StallingBus::StallAt::Hello}) {
        SCOPED_TRACE(stall_at == StallingBus::StallAt::Hello ? "Hello" : "authentication");
        const lktest::TempDir dir("stalling-bus");
        std::future<bool> request;  // ends after the bus, which frees it
        const StallingBus bus(dir.file("bus"), stall_at);
        lktest::ScopedEnv scoped;
        scoped.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("bus"));
        lktest::expect_fails_in_time(
            request, [] { return LinuxFocusImpl::focus_window_kwin("Editor"); }, "the bus");
    }
}

TEST_F(FocusCommands, SilentXServerCostsAboutTwoSeconds) {
    for (const auto& display : {SilentXServer::local(), SilentXServer::tcp()}) {
        ASSERT_TRUE(display) << "no free display number";
        SCOPED_TRACE(*display);
        lktest::StandInTools fresh;
        for (const auto& program : lktest::StandInTools::programs()) fresh.set_exit_status(program, 1);
        lktest::ScopedEnv scoped;
        scoped.set("DISPLAY", *display);
        const auto start = Clock::now();
        EXPECT_FALSE(LinuxAppInstance().raise_window(L"Editor"));
        EXPECT_LT(Clock::now() - start, 8s);
        EXPECT_EQ(fresh.call_order(), (Args{"wmctrl", "xdotool"})) << "the tools did not run after X11";
    }
    SilentXServer::close_all();
}

}  // namespace
