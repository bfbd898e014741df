#include "test_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "LinuxAppInstance.h"
#include "MeetingPlace.h"
#include "PlatformIPCWatcher.h"
#include "Transport.h"
#include "utils.h"

namespace lktest {

std::string unique_app_name(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "lk-test-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string socket_meeting_folder() { return lk_meeting::meeting_folder(lk_meeting::detect_sandbox()); }

std::string lock_path(const std::string& name) { return chosen_transport_row(name.c_str()).lock_place(name); }

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int queue_id_for(const std::string& name) {
    return ::msgget(UnixIPCWatcher::generate_ipc_key(name.c_str()), 0);
}

std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

std::string payload(const std::string& handle, const std::string& data) {
    return u32(static_cast<uint32_t>(handle.size())) + handle + u32(static_cast<uint32_t>(data.size())) + data;
}

std::string record_body(const std::string& payload_bytes) {
    return u32(static_cast<uint32_t>(payload_bytes.size())) + payload_bytes;
}

bool send_raw(int queue, long mtype, const std::string& body) {
    struct {
        long mtype;
        char text[16384];
    } record;
    if (body.size() > sizeof record.text) return false;
    record.mtype = mtype;
    std::memcpy(record.text, body.data(), body.size());
    return ::msgsnd(queue, &record, body.size(), IPC_NOWAIT) == 0;
}

msqid_ds stat_queue(int queue) {
    msqid_ds ds{};
    ::msgctl(queue, IPC_STAT, &ds);
    return ds;
}

void send_text(const std::string& name, const char* handle, const wchar_t* data) {
    UnixIPCWatcher sender(name.c_str());
    IPCMsgData msg{handle, data};
    sender.SendMsg(msg);
}

AppCleanup::~AppCleanup() {
    for (const TransportRow& row : transport_table()) row.remove_leftovers(name_);
}

namespace {

bool sysv_queue_exists(const std::string& name) { return queue_id_for(name) != -1; }

bool sysv_requests_taken(const std::string& name) {
    const int queue = queue_id_for(name);
    if (queue == -1) return false;
    const msqid_ds ds = stat_queue(queue);
    return ds.msg_stime != 0 && ds.msg_qnum == 0;  // sent and taken
}

bool socket_exists(const std::string& name) {
    return file_exists(lk_meeting::socket_path_in(socket_meeting_folder(), name));
}

// The kernel's count of what waits at the primary's end, from ss: records
// unread on each connection it accepted (each shows the socket's path), and
// connections not yet accepted on the listener.
bool socket_requests_taken(const std::string& name) {
    const std::string path = lk_meeting::socket_path_in(socket_meeting_folder(), name);
    std::unique_ptr<FILE, int (*)(FILE*)> ss(::popen("ss -x -a -n 2>/dev/null", "r"), ::pclose);
    if (!ss) return false;
    int accepted = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, ss.get()) != nullptr) {
        std::istringstream fields(line);
        std::string netid, state, local;
        long unread = -1, unsent = -1;
        if (!(fields >> netid >> state >> unread >> unsent >> local) || netid != "u_seq" || local != path) continue;
        if (unread != 0) return false;
        if (state == "ESTAB") ++accepted;
    }
    return accepted > 0;
}

// What the tests look at in each transport's channel, by its row's kind.
const TransportCase kTestProbes[] = {
    {"sysv", sysv_queue_exists, sysv_requests_taken},
    {"socket", socket_exists, socket_requests_taken},
};

TransportCase case_for(const TransportRow& row) {
    for (const TransportCase& probes : kTestProbes) {
        if (std::strcmp(probes.kind, row.kind) == 0) return probes;
    }
    std::fprintf(stderr, "the transport %s has no test probes in test_helpers.cpp\n", row.kind);
    std::abort();
}

}  // namespace

const std::vector<TransportCase>& transports() {
    static const std::vector<TransportCase> cases = [] {
        std::vector<TransportCase> made;
        for (const TransportRow& row : transport_table()) made.push_back(case_for(row));
        return made;
    }();
    return cases;
}

TransportAppTest::TransportAppTest() { ::setenv("LONEKEEP_TRANSPORT", GetParam().kind, 1); }

TransportAppTest::~TransportAppTest() { ::unsetenv("LONEKEEP_TRANSPORT"); }

std::string transport_case_name(const testing::TestParamInfo<TransportCase>& info) { return info.param.kind; }

StartGate::StartGate() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

StartGate::~StartGate() {
    open();
    if (read_fd_ != -1) ::close(read_fd_);
}

void StartGate::wait_in_child() {
    // The child's own copy of the write end would keep the pipe open for ever.
    if (write_fd_ != -1) ::close(write_fd_);
    char byte;
    while (::read(read_fd_, &byte, 1) == -1 && errno == EINTR) {
    }
}

void StartGate::open() {
    if (write_fd_ != -1) ::close(write_fd_);
    write_fd_ = -1;
}

namespace {

// A folder of mode 0755 in /tmp, removed with what it holds at exit.
class StagingDir {
public:
    StagingDir() {
        char pattern[] = "/tmp/lk-test-staged-XXXXXX";
        if (::mkdtemp(pattern) != nullptr && ::chmod(pattern, 0755) == 0) path_ = pattern;
    }
    ~StagingDir() {
        for (const auto& file : files_) ::unlink(file.c_str());
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    // Copies the program in once; returns the copy's path, or "" on failure.
    std::string stage(const std::string& program, const std::string& as) {
        if (path_.empty()) return "";
        const std::string target = path_ + "/" + as;
        for (const auto& file : files_) {
            if (file == target) return target;
        }
        if (!copy_file(program, target)) return "";
        files_.push_back(target);
        return target;
    }

private:
    static bool copy_file(const std::string& from, const std::string& to) {
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in == -1) return false;
        const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        bool ok = out != -1;
        char buffer[65536];
        ssize_t n = 0;
        while (ok && (n = ::read(in, buffer, sizeof buffer)) > 0) {
            ok = ::write(out, buffer, static_cast<size_t>(n)) == n;
        }
        ok = ok && n == 0;
        ::close(in);
        if (out != -1) ok = ::close(out) == 0 && ok;
        return ok && ::chmod(to.c_str(), 0755) == 0;
    }

    std::string path_;
    std::vector<std::string> files_;
};

std::mutex g_staging_mutex;

}  // namespace

std::string copy_runnable_by_others(const std::string& program, const std::string& as) {
    static StagingDir staging;
    std::lock_guard<std::mutex> lock(g_staging_mutex);
    const std::string staged = staging.stage(program, as);
    return staged.empty() ? program : staged;
}

std::string runnable_by_others(const std::string& program) {
    if (program != LK_PEER_PATH) return program;
    return copy_runnable_by_others(LK_PEER_STATIC_PATH, "lk_peer");
}

Child::Child(const std::vector<std::string>& original_argv, uid_t run_as, StartGate* gate) {
    // Staged before fork: the child only switches user and execs.
    std::vector<std::string> argv = original_argv;
    if (run_as != kSameUser && !argv.empty()) argv[0] = runnable_by_others(argv[0]);
    spawn(run_as, [&] {
        if (gate != nullptr) gate->wait_in_child();
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    });
}

Child::Child(const std::function<int()>& body, uid_t run_as) {
    spawn(run_as, [&] {
        const int status = body();
        std::fflush(stdout);
        ::_exit(status);
    });
}

void Child::spawn(uid_t run_as, const std::function<void()>& in_child) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        // A child that runs a body without exec would otherwise keep its own
        // stdin open and never see it close.
        for (int fd : {out[0], out[1], in[0], in[1]}) ::close(fd);
        if (run_as != kSameUser) {
            if (::setresgid(run_as, run_as, run_as) != 0 || ::setresuid(run_as, run_as, run_as) != 0) {
                ::_exit(126);
            }
            // The test's working folder may be closed to that user.
            if (::chdir("/") != 0) ::_exit(126);
        }
        in_child();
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

std::vector<std::string> Child::wait_for_lines(const std::string& prefix, size_t count,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto found = lines_starting_with(prefix);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (found.size() >= count || left.count() <= 0) return found;
        if (!read_more(left) && stdout_fd_ == -1) return found;
    }
}

std::vector<std::string> Child::lines_starting_with(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

bool Child::write_stdin(const std::string& text) {
    return stdin_fd_ != -1 && ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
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

void expect_ready_primary(Child& child) {
    EXPECT_EQ(child.wait_for_line("role "), "role primary");
    EXPECT_NE(child.wait_for_line("ready"), "");
}

std::unique_ptr<Child> start_primary(const std::string& name, const std::vector<std::string>& options,
                                     uid_t run_as) {
    auto child = std::make_unique<Child>(peer_args(name, options), run_as);
    expect_ready_primary(*child);
    return child;
}

namespace {

// "Name" of a plain test, "Name/sysv" of one over a transport: "Name-sysv".
std::string tag_of_current_test() {
    std::string tag = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(tag.begin(), tag.end(), '/', '-');
    return tag;
}

}  // namespace

AppTest::AppTest() : name(unique_app_name(tag_of_current_test())), cleanup(name) {}

PeerLine::PeerLine(const std::string& line, const std::string& prefix) {
    std::istringstream rest(line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string());
    for (std::string field; std::getline(rest, field, ' ');) fields_.push_back(field);
}

std::string PeerLine::text(size_t index) const { return index < fields_.size() ? fields_[index] : std::string(); }

std::set<pid_t> threads_of_this_process() {
    std::set<pid_t> tids;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') tids.insert(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    ::closedir(dir);
    return tids;
}

long voluntary_switches(const std::set<pid_t>& tids) {
    long total = 0;
    for (const pid_t tid : tids) {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    return total;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

std::vector<std::string> answer_sockets() {
    std::vector<std::string> names;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        const auto at = line.find("@lonekeep-answer-");
        if (at != std::string::npos) names.push_back(line.substr(at + 1));
    }
    return names;
}

}  // namespace lktest
