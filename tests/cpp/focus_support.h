// Fixtures for the window focus tests: scoped environment changes, stand-in
// programs that record their arguments, background processes, and a private
// Xvfb server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A desktop, compositor or toolkit the test needs is missing: under CI=true
// (where everything is installed) the test fails, elsewhere it is skipped.
#define LK_REQUIRE_DESKTOP(condition, message)                       \
    do {                                                             \
        if (!(condition)) {                                          \
            if (::lktest::in_ci()) FAIL() << message;                \
            GTEST_SKIP() << message;                                 \
        }                                                            \
    } while (false)

namespace lktest {

bool in_ci();

// Sets and unsets environment variables; restores every one it touched.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
public:
    explicit TempDir(const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Stand-ins for swaymsg, hyprctl, wmctrl and xdotool in a directory that is
// the whole PATH while the object lives, so no real tool can run. Each call
// records its arguments exactly and exits with the status chosen for it (0
// unless set). The directory also holds touch, and the process works inside
// it meanwhile, so a command injected through a title would leave a file.
class StandInTools {
public:
    static const std::vector<std::string>& programs();

    StandInTools();
    ~StandInTools();

    // Exit status of every later call of program.
    void set_exit_status(const std::string& program, int status);
    // Later calls of program die by SIGKILL.
    void kill_by_signal(const std::string& program);
    // Later calls of program never end (they sleep).
    void hang(const std::string& program);
    // The process id of the last call of program, -1 before the first.
    pid_t last_pid(const std::string& program) const;
    // Later calls record whether they have a descriptor open on path.
    void watch_file(const std::string& path);
    // Whether the last call of program had the watched file open; nullopt
    // when it never ran.
    std::optional<bool> held_watched_file(const std::string& program) const;
    // True when a shell started the last call of program.
    bool started_by_shell(const std::string& program) const;
    // Removes the program, so it cannot be started.
    void uninstall(const std::string& program);
    // Forgets the calls recorded so far.
    void clear_calls();

    // The arguments of each call of program, in call order.
    std::vector<std::vector<std::string>> calls(const std::string& program) const;
    // The programs called, in order.
    std::vector<std::string> call_order() const;
    // True when the directory holds a file of that name.
    bool has_file(const std::string& name) const;
    const std::string& dir() const { return dir_.path(); }

private:
    void write_status(const std::string& program, const std::string& text);

    TempDir dir_;
    ScopedEnv env_;
    std::string old_cwd_;
};

// Runs request on a thread of its own and expects it to give false within
// 8 s. One still running after 20 s fails the test; its future stays in
// pending, which the caller declares before the server whose end frees it.
void expect_fails_in_time(std::future<bool>& pending, const std::function<bool()>& request,
                          const std::string& waiting_on);

// Full path of a program found on PATH or in the usual bin directories.
std::optional<std::string> find_program(const std::string& name);

// A process running in the background, stopped (SIGTERM, then SIGKILL) and
// reaped on destruction.
class BackgroundProcess {
public:
    struct Options {
        // "NAME=VALUE" entries added to (or replacing) the environment.
        std::vector<std::string> env;
        // Start from an empty environment instead of this process's own.
        bool clean_env = false;
        // Run under this uid and gid, without supplementary groups.
        std::optional<uid_t> user;
        // Where stdout and stderr go; /dev/null when empty.
        std::string log_path;
        // A descriptor the program inherits (close-on-exec is cleared).
        int inherit_fd = -1;
    };

    BackgroundProcess(const std::vector<std::string>& argv, const Options& options);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Exit status, or -1 for a signal or when still running at the timeout.
    int wait_exit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// A private Xvfb on a display number it picks itself (-displayfd).
class XvfbServer {
public:
    static bool installed();

    struct Options {
        // Only clients with a cookie of this file may connect (-auth).
        std::string auth_file;
        // Listens on TCP port 6000 + N too.
        bool tcp = false;
    };

    XvfbServer() : XvfbServer(Options()) {}
    explicit XvfbServer(const Options& options);
    // ":N", or "" when the server did not start.
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<BackgroundProcess> process_;
    std::string display_;
};

// A private D-Bus session bus (dbus-daemon) with its socket in dir.
class SessionBus {
public:
    explicit SessionBus(const std::string& dir);
    // "unix:path=...", or "" when the daemon did not start.
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<BackgroundProcess> process_;
    std::string address_;
};

// The lines of a text file (a process's log), "" lines included.
std::vector<std::string> lines_of(const std::string& path);
// The last 800 bytes of a log, for the message of a failed start.
std::string tail_of(const std::string& path);
// Copies a program to to, executable by everyone; false when it could not.
bool copy_executable(const std::string& from, const std::string& to);

// Output (stdout) of a program run to its end as user, with the current
// environment; nullopt when it did not exit with 0.
std::optional<std::string> run_and_capture(const std::vector<std::string>& argv,
                                           std::optional<uid_t> user = std::nullopt);

}  // namespace lktest
