#include "HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "ProcessExit.h"
#include "UniqueFd.h"

extern char** environ;

namespace lk_helper {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The status of a helper that could not be started, or whose status is lost.
constexpr int kNotStartedStatus = -1;

// posix_spawn settings that own their storage.
class SpawnSettings {
public:
    // close_fd: a descriptor the helper must not get (-1: none). own_group:
    // the helper leads a process group of its own, which the deadline kills.
    SpawnSettings(int close_fd, bool own_group) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        // No terminal input (the helper runs in a process group of its own),
        // and the programs' messages would only clutter the application's
        // terminal.
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
        if (close_fd >= 0) ::posix_spawn_file_actions_addclose(&actions_, close_fd);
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
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (own_group) {
            ::posix_spawnattr_setpgroup(&attributes_, 0);
            flags |= POSIX_SPAWN_SETPGROUP;
        }
        ::posix_spawnattr_setflags(&attributes_, flags);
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

bool exited_with_success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Kills the group a helper leads (or its watcher leads) and reaps its leader.
void kill_and_reap(pid_t leader) {
    ::kill(-leader, SIGKILL);
    ::kill(leader, SIGKILL);
    while (::waitpid(leader, nullptr, 0) == -1 && errno == EINTR) {
    }
}

// ---- SIGCHLD at its default: the helper is this process's child --------

// Nobody else reaps this process's children and the kernel keeps their
// status: the usual case, and the cheap one.
bool application_leaves_children_alone() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
    return (current.sa_flags & (SA_SIGINFO | SA_NOCLDWAIT)) == 0 && current.sa_handler == SIG_DFL;
}

// Waits until end for the helper's status; false when it is still running.
bool wait_for_helper(pid_t helper, Clock::time_point end, int& status) {
    const UniqueFd exit_notice = open_process_exit_notice(helper);
    while (true) {
        const pid_t got = ::waitpid(helper, &status, WNOHANG);
        if (got == helper) return true;
        if (got == -1 && errno != EINTR) {
            status = kNotStartedStatus;  // reaped after all: its outcome is lost
            return true;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        if (exit_notice) {
            pollfd pfd{exit_notice.get(), POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        } else {
            // Before Linux 5.3 there is no descriptor to wait on.
            std::this_thread::sleep_for(std::min(left, milliseconds(5)));
        }
    }
}

bool run_as_child(char* const argv[], Clock::time_point end, int close_fd) {
    const SpawnSettings settings(close_fd, true);
    pid_t helper = -1;
    if (::posix_spawnp(&helper, argv[0], settings.actions(), settings.attributes(), argv,
                       environ) != 0) {
        return false;
    }
    int status = kNotStartedStatus;
    if (wait_for_helper(helper, end, status)) return exited_with_success(status);
    kill_and_reap(helper);
    return false;
}

// ---- SIGCHLD ignored or handled: a watcher reports the status -----------

// The watcher's whole life. It is a fork of a process that may run other
// threads, so it makes async-signal-safe calls only (and posix_spawnp, which
// makes system calls only); everything it reads was prepared before the fork.
[[noreturn]] void watch_helper(int report_fd, char* const argv[], const SpawnSettings& settings,
                               int close_fd) {
    // Its own group, so that the deadline reaches the helper and whatever
    // the helper started.
    ::setpgid(0, 0);
    struct sigaction default_handling {};
    default_handling.sa_handler = SIG_DFL;
    ::sigemptyset(&default_handling.sa_mask);
    ::sigaction(SIGCHLD, &default_handling, nullptr);
    if (close_fd >= 0) ::close(close_fd);
    int status = kNotStartedStatus;
    pid_t helper = -1;
    if (::posix_spawnp(&helper, argv[0], settings.actions(), settings.attributes(), argv,
                       environ) == 0) {
        while (::waitpid(helper, &status, 0) == -1 && errno == EINTR) {
        }
    }
    ssize_t written;
    do {
        written = ::write(report_fd, &status, sizeof status);
    } while (written == -1 && errno == EINTR);
    ::_exit(0);
}

enum class Report { Status,
                    WatcherGone,
                    Late };

// Waits until end for the watcher's report.
Report read_report(int report_fd, Clock::time_point end, int& status) {
    while (true) {
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return Report::Late;
        pollfd pfd{report_fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        if (ready == -1 && errno != EINTR) return Report::WatcherGone;
        if (ready != 1) continue;
        const ssize_t got = ::read(report_fd, &status, sizeof status);
        if (got == -1 && errno == EINTR) continue;
        // The status is one small write, which a pipe delivers whole.
        return got == static_cast<ssize_t>(sizeof status) ? Report::Status : Report::WatcherGone;
    }
}

// The watcher ends right after its report, or at once when killed. Under an
// application that ignores SIGCHLD, or reaps every child itself, there is
// nothing to reap (ECHILD).
void reap(pid_t watcher) {
    while (::waitpid(watcher, nullptr, 0) == -1 && errno == EINTR) {
    }
}

std::vector<char*> argv_of(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

bool run_watched(char* const argv[], Clock::time_point end, int close_fd) {
    // The watcher leads the group and closes close_fd itself.
    const SpawnSettings settings(-1, false);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    const UniqueFd report(ends[0]);
    pid_t watcher;
    {
        const UniqueFd report_writer(ends[1]);
        watcher = ::fork();
        if (watcher == -1) return false;
        if (watcher == 0) watch_helper(report_writer.get(), argv, settings, close_fd);
    }
    // Also here, so that a kill at the deadline finds the group even when
    // the watcher has not run yet.
    ::setpgid(watcher, watcher);
    int status = kNotStartedStatus;
    if (read_report(report.get(), end, status) != Report::Status) {
        kill_and_reap(watcher);
        return false;
    }
    reap(watcher);
    return exited_with_success(status);
}

}  // namespace

bool run_program(const std::vector<std::string>& arguments, milliseconds timeout, int close_fd) {
    if (timeout.count() <= 0 || arguments.empty()) return false;
    const auto end = Clock::now() + timeout;
    std::vector<std::string> storage = arguments;
    const std::vector<char*> argv = argv_of(storage);
    // A fork copies the application's page tables, which costs time in a
    // large one: the watcher only where SIGCHLD would lose the status.
    if (application_leaves_children_alone()) return run_as_child(argv.data(), end, close_fd);
    return run_watched(argv.data(), end, close_fd);
}

}  // namespace lk_helper
