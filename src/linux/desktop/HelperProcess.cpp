#include "HelperProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "UniqueFd.h"

extern char** environ;

namespace lk_helper {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// posix_spawn settings that own their storage.
class SpawnSettings {
public:
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        // No terminal input (the helper runs in a process group of its own),
        // and the programs' messages would only clutter the application's
        // terminal.
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO);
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
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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

// What the watcher reports when the helper could not be started.
constexpr int kNotStarted = -1;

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
    int status = kNotStarted;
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

enum class Report { Status, WatcherGone, Late };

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

}  // namespace

bool run_program(const std::vector<std::string>& arguments, milliseconds timeout, int close_fd) {
    if (timeout.count() <= 0 || arguments.empty()) return false;
    const auto end = Clock::now() + timeout;
    std::vector<std::string> storage = arguments;
    const std::vector<char*> argv = argv_of(storage);
    const SpawnSettings settings;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    const UniqueFd report(ends[0]);
    pid_t watcher;
    {
        const UniqueFd report_writer(ends[1]);
        watcher = ::fork();
        if (watcher == -1) return false;
        if (watcher == 0) watch_helper(report_writer.get(), argv.data(), settings, close_fd);
    }
    // Also here, so that a kill at the deadline finds the group even when
    // the watcher has not run yet.
    ::setpgid(watcher, watcher);
    int status = kNotStarted;
    const Report outcome = read_report(report.get(), end, status);
    if (outcome != Report::Status) {
        ::kill(-watcher, SIGKILL);
        ::kill(watcher, SIGKILL);
    }
    reap(watcher);
    return outcome == Report::Status && status != kNotStarted && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace lk_helper
