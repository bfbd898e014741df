#include "test_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "PlatformIPCWatcher.h"
#include "utils.h"

namespace lktest {

std::string unique_app_name(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "lk-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string lock_path(const std::string& name) { return "/tmp/" + name + ".lock"; }

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int queue_id_for(const std::string& name) {
    return ::msgget(UnixIPCWatcher::generate_ipc_key(name.c_str()), 0);
}

AppCleanup::~AppCleanup() {
    ::unlink(lock_path(name_).c_str());
    const int id = queue_id_for(name_);
    if (id != -1) ::msgctl(id, IPC_RMID, nullptr);
}

Child::Child(const std::vector<std::string>& argv, uid_t run_as) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        if (run_as != static_cast<uid_t>(-1)) {
            if (::setresgid(run_as, run_as, run_as) != 0 || ::setresuid(run_as, run_as, run_as) != 0) {
                ::_exit(126);
            }
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdout_fd_ = out[0];
    stdin_fd_ = in[1];
}

Child::~Child() {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_fd_ != -1) ::close(stdout_fd_);
    if (stdin_fd_ != -1) ::close(stdin_fd_);
}

bool Child::read_more(std::chrono::milliseconds timeout) {
    if (stdout_fd_ == -1) return false;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0) {
        ::close(stdout_fd_);
        stdout_fd_ = -1;
        return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
    }
    return true;
}

std::string Child::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t checked = 0;
    while (true) {
        for (; checked < lines_.size(); ++checked) {
            if (lines_[checked].rfind(prefix, 0) == 0) return lines_[checked];
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        if (!read_more(left) && stdout_fd_ == -1) return "";
    }
}

std::vector<std::string> Child::lines_starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

void Child::close_stdin() {
    if (stdin_fd_ != -1) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

int Child::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        while (read_more(0ms)) {
        }
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(5ms);
    }
    while (read_more(50ms)) {
    }
    return status_;
}

void Child::kill_now(int signal) {
    ::kill(pid_, signal);
    wait_exit();
}

std::vector<std::string> peer_args(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> argv{LK_PEER_PATH, name};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

int run_in_child_as(uid_t uid, const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
        ::_exit(fn());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void RequestLog::add(const IPCMsgData* request) {
    std::string line = request->msg_handle;
    line += " " + public_platform_wchar_to_utf8_string(request->msg_data);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(line);
    changed_.notify_all();
}

std::vector<std::string> RequestLog::snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

bool RequestLog::wait_for_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

void RequestLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
}

RequestLog& request_log() {
    static RequestLog log;
    return log;
}

void log_request(const IPCMsgData* request) { request_log().add(request); }

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

}  // namespace lktest
