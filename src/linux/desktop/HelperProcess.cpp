#include "HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace lk_helper {

using std::chrono::milliseconds;

namespace {

// posix_spawn settings that own their storage.
class SpawnSettings {
public:
    explicit SpawnSettings(int close_fd) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        // No terminal input: the helper runs in a process group of its own.
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (close_fd >= 0) ::posix_spawn_file_actions_addclose(&actions_, close_fd);
        // Its own group, so that the deadline reaches the program the shell
        // started as well as the shell.
        ::posix_spawnattr_setpgroup(&attributes_, 0);
        // The helper starts with default signal handling whatever the
        // caller blocks or ignores; the caller's own settings stay as they are.
        sigset_t none, defaults;
        ::sigemptyset(&none);
        ::sigemptyset(&defaults);
        for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) {
            ::sigaddset(&defaults, signal);
        }
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_,
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                       POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSettings() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

// A descriptor that becomes readable when the process ends, or -1 where the
// kernel has none (before Linux 5.3).
int open_exit_notice(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

enum class Outcome { Ended, StillRunning, ReapedElsewhere };

// Waits for the end of pid until timeout; status is set when it Ended.
Outcome wait_until(pid_t pid, milliseconds timeout, int& status) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    const int notice = open_exit_notice(pid);
    Outcome outcome = Outcome::StillRunning;
    while (true) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            outcome = Outcome::Ended;
            break;
        }
        // An application's own SIGCHLD handler may reap it first.
        if (got == -1 && errno != EINTR) {
            outcome = Outcome::ReapedElsewhere;
            break;
        }
        const auto left =
            std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (notice >= 0) {
            pollfd pfd{notice, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, milliseconds(5)));
        }
    }
    if (notice >= 0) ::close(notice);
    return outcome;
}

}  // namespace

// Runs "/bin/sh -c command_line" without descriptor close_fd (-1: none).
// True when it exited normally with status 0 within timeout; a helper still
// running then is killed with everything it started, and reaped.
bool run_shell_command(const std::string& command_line, milliseconds timeout, int close_fd) {
    if (timeout.count() <= 0) return false;
    const SpawnSettings settings(close_fd);
    char shell[] = "/bin/sh";
    char option[] = "-c";
    std::string line = command_line;
    char* const argv[] = {shell, option, line.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, shell, settings.actions(), settings.attributes(), argv, environ) != 0) {
        return false;
    }
    int status = 0;
    switch (wait_until(pid, timeout, status)) {
    case Outcome::Ended:
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    case Outcome::ReapedElsewhere:
        return false;  // its outcome is lost, and its pid may be reused
    case Outcome::StillRunning:
        break;
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return false;
}

}  // namespace lk_helper
