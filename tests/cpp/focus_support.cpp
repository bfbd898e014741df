#include "focus_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lktest {

using namespace std::chrono_literals;

// Only the exact text "true" counts; CI=1 or an unset variable gives false.
bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

ScopedEnv::~ScopedEnv() {
    // Restoring runs backwards because a name changed twice is saved twice. With X=a, set to b and
    // then c, saved_ holds a, b; undoing b first and a last leaves the original value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

// Must run before the change it protects. The value is copied into a string because the pointer
// from getenv may not survive the next setenv, and nullopt keeps "was unset" apart from "was
// empty".
void ScopedEnv::remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

TempDir::TempDir(const std::string& tag) {
    std::string pattern = "/tmp/lk-" + tag + "-" + std::to_string(::getpid()) + "-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern holds the real directory name
    // only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;  // a leftover directory under /tmp is harmless
    std::filesystem::remove_all(path_, ignored);
}

namespace {

bool eventually_true(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // One last check after the deadline, so a condition that came true during the final sleep
        // still counts. The condition is tested at least once even with a zero timeout.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// A missing or unreadable file reads as "", which callers such as last_pid and calls take as
// "nothing recorded".
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builtins only, so it runs with the stand-in directory as the whole PATH.
// Each call appends its argument count and arguments, NUL-terminated.
std::string stand_in_script(const std::string& dir, const std::string& program) {
    const std::string calls = dir + "/" + program + ".calls";
    const std::string status = dir + "/" + program + ".status";
    // The order of the script's steps matters. The name and arguments are recorded first, so a
    // call that then kills itself is still counted, but it leaves no new .fds, .pid or .parent
    // file. The argument count is checked because printf with no arguments would still write one
    // empty record and upset the parsing in calls(). The .fds file is created even when no
    // descriptor matches, which held_watched_file relies on. The hang uses exec, so the sleeping
    // process keeps the pid already written.
    return "#!/bin/sh\n"
           "printf '%s\\n' '" +
           program + "' >> '" + dir +
           "/order'\n"
           "printf '%s\\0' \"$#\" >> '" +
           calls +
           "'\n"
           "if [ $# -gt 0 ]; then printf '%s\\0' \"$@\" >> '" +
           calls +
           "'; fi\n"
           "status=0\n"
           "if [ -f '" +
           status + "' ]; then read -r status < '" + status +
           "'; fi\n"
           "if [ \"$status\" = signal ]; then kill -KILL $$; fi\n"
           "for fd in /proc/$$/fd/*; do if [ \"$fd\" -ef \"$LK_STANDIN_WATCH\" ]; then "
           "printf '%s\\n' \"${fd##*/}\"; fi; done > '" +
           dir + "/" + program +
           ".fds'\n"
           "printf '%s\\n' $$ > '" +
           dir + "/" + program +
           ".pid'\n"
           "if [ /proc/$PPID/exe -ef /bin/sh ]; then echo shell; else echo program; fi > '" +
           dir +
           "/" + program +
           ".parent'\n"
           "if [ \"$status\" = hang ]; then exec sleep 100000; fi\n"
           "exit \"$status\"\n";
}

}  // namespace

const std::vector<std::string>& StandInTools::programs() {
    static const std::vector<std::string> names{"swaymsg", "hyprctl", "wmctrl", "xdotool"};
    return names;
}

StandInTools::StandInTools() : dir_("standins") {
    for (const auto& program : programs()) {
        write_file(dir_.file(program), stand_in_script(dir_.path(), program), 0755);
    }
    // touch stays reachable, so a command injected through a title would
    // run; sleep plays a helper that never ends.
    for (const char* tool : {"touch", "sleep"}) {
        if (const auto found = find_program(tool)) {
            // The link points at the fully resolved program, so it does not depend on other links
            // or on the PATH that is about to be replaced.
            const std::string target = std::filesystem::canonical(*found).string();
            if (::symlink(target.c_str(), dir_.file(tool).c_str()) != 0) {
                throw std::runtime_error("symlink failed");
            }
        }
    }
    env_.set("PATH", dir_.path());
    char cwd[4096];
    // If getcwd fails, old_cwd_ stays empty and the destructor leaves the working directory alone.
    if (::getcwd(cwd, sizeof cwd) != nullptr) old_cwd_ = cwd;
    if (::chdir(dir_.path().c_str()) != 0) throw std::runtime_error("chdir failed");
}

StandInTools::~StandInTools() {
    // The process leaves the directory here, before the members are destroyed. They go in reverse
    // order of declaration, so env_ restores PATH first and dir_ deletes the directory last.
    if (!old_cwd_.empty() && ::chdir(old_cwd_.c_str()) != 0) {
        // The test process ends soon; a wrong cwd affects nothing we check.
    }
}

// The script reads this file afresh on each run, so a new status applies from the next call on.
// The text is either a number or one of the words "signal" and "hang".
void StandInTools::write_status(const std::string& program, const std::string& text) {
    write_file(dir_.file(program + ".status"), text + "\n", 0644);
}

void StandInTools::set_exit_status(const std::string& program, int status) {
    write_status(program, std::to_string(status));
}

void StandInTools::kill_by_signal(const std::string& program) { write_status(program, "signal"); }

void StandInTools::hang(const std::string& program) { write_status(program, "hang"); }

pid_t StandInTools::last_pid(const std::string& program) const {
    const std::string text = read_file(dir_.file(program + ".pid"));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// The path travels to the scripts through the environment, so it reaches only programs started
// with this process's environment after this call.
void StandInTools::watch_file(const std::string& path) { env_.set("LK_STANDIN_WATCH", path); }

bool StandInTools::started_by_shell(const std::string& program) const {
    return read_file(dir_.file(program + ".parent")) == "shell\n";
}

std::optional<bool> StandInTools::held_watched_file(const std::string& program) const {
    // A missing file means no call got as far as the descriptor check; an empty one means a call
    // ran and found no match.
    if (!has_file(program + ".fds")) return std::nullopt;
    return !read_file(dir_.file(program + ".fds")).empty();
}

void StandInTools::uninstall(const std::string& program) {
    ::unlink(dir_.file(program).c_str());
}

void StandInTools::clear_calls() {
    ::unlink(dir_.file("order").c_str());
    // Only the call records go; chosen statuses and the pid, parent and descriptor files of the
    // last call stay.
    for (const auto& program : programs()) ::unlink(dir_.file(program + ".calls").c_str());
}

std::vector<std::vector<std::string>> StandInTools::calls(const std::string& program) const {
    const std::string data = read_file(dir_.file(program + ".calls"));
    std::vector<std::string> items;
    for (size_t start = 0; start < data.size();) {
        const size_t end = data.find('\0', start);
        // A record without its closing NUL is incomplete and is dropped.
        if (end == std::string::npos) break;
        items.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::vector<std::string>> out;
    for (size_t i = 0; i < items.size();) {
        // Each call is a count followed by that many arguments. The items "2", "-a", "b", "0" give
        // two calls: one with "-a" and "b", and one with no arguments. The bound in the next
        // statement keeps a cut-off last call within the items.
        const size_t count = std::stoul(items[i++]);
        out.emplace_back(items.begin() + static_cast<long>(i),
                         items.begin() + static_cast<long>(std::min(i + count, items.size())));
        i += count;
    }
    return out;
}

std::vector<std::string> StandInTools::call_order() const {
    std::istringstream in(read_file(dir_.file("order")));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool StandInTools::has_file(const std::string& name) const {
    struct stat st;
    return ::stat(dir_.file(name).c_str(), &st) == 0;
}

void expect_fails_in_time(std::future<bool>& pending, const std::function<bool()>& request,
                          const std::string& waiting_on) {
    const auto start = std::chrono::steady_clock::now();
    pending = std::async(std::launch::async, request);
    const bool ended = pending.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "still waiting on " << waiting_on << " after 20 s";
    // get() would block on an unfinished request, so the result is read only when it has ended.
    // The destructor of a future from std::async also waits for its thread, which is why an
    // unfinished one is left with the caller.
    if (ended) {
        EXPECT_FALSE(pending.get());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
}

std::optional<std::string> find_program(const std::string& name) {
    std::string dirs = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

namespace {

std::vector<std::string> child_environment(const BackgroundProcess::Options& options) {
    std::vector<std::string> env;
    if (!options.clean_env) {
        for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    }
    for (const auto& setting : options.env) {
        // The key keeps its "=", so setting A=1 replaces A=0 but leaves AB=0 alone. Each setting
        // therefore needs the NAME=VALUE form.
        const std::string key = setting.substr(0, setting.find('=') + 1);
        for (auto it = env.begin(); it != env.end();) {
            it = it->rfind(key, 0) == 0 ? env.erase(it) : it + 1;
        }
        env.push_back(setting);
    }
    return env;
}

// The pointers refer into strings, which must outlive the result and stay unchanged. The closing
// null is the end mark execve expects.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

bool drop_to_user(uid_t uid) {
    // Groups and gid go first, because after the uid is given up the process may no longer change
    // them. Setting the real, effective and saved ids together leaves no way back. The gid takes
    // the same number as the uid.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
}

// Appends what fd delivers to out until done(out) holds, the writers close
// it, or the deadline passes.
void read_pipe_until(int fd, std::string& out, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool(const std::string&)>& done) {
    while (!done(out) && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop recheck the deadline while the pipe is silent.
        // A closed pipe also wakes poll, and the read then returns 0 and ends the loop.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const Options& options) {
    // Everything the child needs is built before fork: only async-signal-safe
    // calls run between fork and exec.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> c_args = c_strings(args);
    std::vector<char*> c_env = c_strings(env);
    const std::string log = options.log_path.empty() ? "/dev/null" : options.log_path;

    pid_ = ::fork();
    // The parent returns at once, so a failed start shows only later, as exit status 126 for setup
    // or 127 for execve. If fork itself fails, pid_ is -1 and running() gives false.
    if (pid_ != 0) return;
    // The log is opened before the user changes, so that user needs no write access to it.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out == -1 || in == -1) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // Descriptor flags belong to each process, so clearing close-on-exec here leaves the parent's
    // copy as it was.
    if (options.inherit_fd != -1) ::fcntl(options.inherit_fd, F_SETFD, 0);
    if (options.user && !drop_to_user(*options.user)) ::_exit(126);
    // The test's working folder (the build tree) may be closed to that user.
    if (options.user && ::chdir("/") != 0) ::_exit(126);
    ::setpgid(0, 0);  // its own group, so stopping it reaches its children too
    ::execve(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
}

bool BackgroundProcess::running() {
    // After reaping, the pid may be reused by the system, so it must not be waited for or
    // signalled again.
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

int BackgroundProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

BackgroundProcess::~BackgroundProcess() {
    // Signals go to the group and to the pid itself, because the child may not have reached
    // setpgid yet.
    if (pid_ <= 0 || !running()) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // -1 can mean a timeout or death by signal, so running() settles which before SIGKILL is sent.
    if (wait_exit(5s) == -1 && running()) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool XvfbServer::installed() { return find_program("Xvfb").has_value(); }

XvfbServer::XvfbServer(const Options& server) {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) return;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    BackgroundProcess::Options options;
    // The server gets the write end under the same number it is told on its command line. The
    // parent closes its own copy after the start, so a server that dies early ends the read
    // instead of using up the 30 s.
    options.inherit_fd = pipe_fds[1];
    // -noreset: the server would otherwise forget atoms and root properties
    // whenever its last client disconnects.
    std::vector<std::string> argv{*xvfb, "-displayfd", std::to_string(pipe_fds[1]),
                                  server.tcp ? "-listen" : "-nolisten", "tcp", "-noreset",
                                  "-screen", "0", "1024x768x24"};
    if (!server.auth_file.empty()) argv.insert(argv.end(), {"-auth", server.auth_file});
    process_ = std::make_unique<BackgroundProcess>(argv, options);
    ::close(pipe_fds[1]);

    std::string number;
    read_pipe_until(pipe_fds[0], number, std::chrono::steady_clock::now() + 30s,
                    [](const std::string& text) { return text.find('\n') != std::string::npos; });
    ::close(pipe_fds[0]);
    // The newline proves the number is complete: "12" followed by a newline gives ":12", while a
    // bare "1" leaves display_ empty.
    if (number.find('\n') != std::string::npos) {
        display_ = ":" + number.substr(0, number.find('\n'));
    }
}

SessionBus::SessionBus(const std::string& dir) {
    const auto daemon = find_program("dbus-daemon");
    if (!daemon) return;
    const std::string socket = dir + "/bus";
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{*daemon, "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket},
        BackgroundProcess::Options{});
    struct stat st;
    // The daemon gives no other signal here, so the appearance of its socket file is taken as
    // readiness.
    if (eventually_true([&] { return ::stat(socket.c_str(), &st) == 0; }, 30s)) {
        address_ = "unix:path=" + socket;
    }
}

std::vector<std::string> lines_of(const std::string& path) {
    std::istringstream in(read_file(path));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string tail_of(const std::string& path) {
    const std::string text = read_file(path);
    return text.size() > 800 ? text.substr(text.size() - 800) : text;
}

bool copy_executable(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    // Closing out first makes a failed final write show in its state. An empty source also gives
    // false, since copying no characters sets the stream's fail bit.
    return in.good() && out.good() && ::chmod(to.c_str(), 0755) == 0;
}

std::optional<std::string> run_and_capture(const std::vector<std::string>& argv,
                                           std::optional<uid_t> user) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> args = argv;
    std::vector<char*> c_args = c_strings(args);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDERR_FILENO);
        if (user && !drop_to_user(*user)) ::_exit(126);
        ::execve(c_args[0], c_args.data(), environ);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The condition never holds, so reading goes on until the program closes stdout or the
    // deadline passes. The same deadline covers the wait below, about 30 s for both together.
    read_pipe_until(pipe_fds[0], output, deadline, [](const std::string&) { return false; });
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // A program killed at the deadline did not exit normally, so its partial output is discarded.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

}  // namespace lktest
