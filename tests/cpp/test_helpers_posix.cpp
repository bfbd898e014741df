// The POSIX half of the shared fixtures: children forked and exec'd with
// pipes, start gates, the environment, and the probes of the System V and
// socket transports. Also the POSIX-only fixtures of posix_extras.h.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "MeetingPlace.h"
#include "PlatformIPCWatcher.h"
#include "child_process.h"
#include "posix_extras.h"
#include "test_helpers.h"

namespace lktest {

// True for whatever kind of entry is at path, a socket included, which socket_exists relies on. A
// path that cannot be looked up for another reason also counts as absent.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void set_env(const char* name, const char* value) {
    // An empty string still sets the variable; only nullptr removes it.
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

// Without IPC_CREAT msgget only looks the queue up, so probing never creates one; -1 means it
// could not be opened.
int queue_id_for(const std::string& name) {
    return ::msgget(UnixIPCWatcher::generate_ipc_key(name.c_str()), 0);
}

// Builds the layout msgsnd expects, a long type followed by the bytes. The type must be positive
// or the kernel refuses the record.
bool send_raw(int queue, long mtype, const std::string& body) {
    struct {
        long mtype;
        char text[16384];
    } record;
    if (body.size() > sizeof record.text) return false;
    record.mtype = mtype;
    std::memcpy(record.text, body.data(), body.size());
    // The size given to msgsnd leaves out the type field. IPC_NOWAIT turns a full queue into false
    // instead of blocking the test.
    return ::msgsnd(queue, &record, body.size(), IPC_NOWAIT) == 0;
}

msqid_ds stat_queue(int queue) {
    // Zeroed first, so that for a queue that is gone msg_stime stays 0 and sysv_requests_taken
    // answers false.
    msqid_ds ds{};
    ::msgctl(queue, IPC_STAT, &ds);
    return ds;
}

void send_text(const std::string& name, const char* handle, const wchar_t* data) {
    // A watcher made just for this call does the sending, so the process needs no LK_init.
    UnixIPCWatcher sender(name.c_str());
    IPCMsgData msg{handle, data};
    sender.SendMsg(msg);
}

namespace {

std::string socket_meeting_folder() { return lk_meeting::meeting_folder(lk_meeting::detect_sandbox()); }

// Serves both rows, because lock_path follows LONEKEEP_TRANSPORT; the variable must name the
// transport under test when this is called.
bool lock_file_exists(const std::string& name) { return file_exists(lock_path(name)); }

bool sysv_queue_exists(const std::string& name) { return queue_id_for(name) != -1; }

bool sysv_requests_taken(const std::string& name) {
    const int queue = queue_id_for(name);
    if (queue == -1) return false;
    const msqid_ds ds = stat_queue(queue);
    // An empty queue alone proves nothing, as a new one is empty too. The send time is 0 until the
    // first record: new gives false, one record waiting gives false, that record received gives
    // true.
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
    // pclose runs on every return path. If ss cannot be run there are simply no lines to read, and
    // the answer is false.
    std::unique_ptr<FILE, int (*)(FILE*)> ss(::popen("ss -x -a -n 2>/dev/null", "r"), ::pclose);
    if (!ss) return false;
    int accepted = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, ss.get()) != nullptr) {
        std::istringstream fields(line);
        std::string netid, state, local;
        long unread = -1, unsent = -1;
        // The heading line drops out here, since its third word is not a number. "u_seq" is how ss
        // lists Unix sockets of the SOCK_SEQPACKET type.
        if (!(fields >> netid >> state >> unread >> unsent >> local) || netid != "u_seq" || local != path) continue;
        if (unread != 0) return false;
        if (state == "ESTAB") ++accepted;
    }
    // A listener with nothing waiting is not enough: without an accepted connection, still open
    // when ss looks, there is no sign that a request was sent.
    return accepted > 0;
}

}  // namespace

const std::vector<TransportCase>& platform_test_probes() {
    // Each kind must equal the one in transport_table(), as case_for matches them by text.
    static const std::vector<TransportCase> probes = {
        {"sysv", lock_file_exists, sysv_queue_exists, sysv_requests_taken},
        {"socket", lock_file_exists, socket_exists, socket_requests_taken},
    };
    return probes;
}

// Each child waits on a pipe before it execs; open() closes the write end.
struct StartGate::Held {
    int read_fd = -1;
    int write_fd = -1;

    // In a forked child: blocks until the parent opens the gate.
    void wait_in_child() {
        // The child's own copy of the write end would keep the pipe open for ever.
        if (write_fd != -1) ::close(write_fd);
        // Nothing is ever written to the pipe: read returns 0 once the last write end is closed. A
        // signal that interrupts it must not let the child go early, hence the retry.
        char byte;
        while (::read(read_fd, &byte, 1) == -1 && errno == EINTR) {
        }
    }
};

StartGate::StartGate() : held_(std::make_unique<Held>()) {
    int fds[2];
    // O_CLOEXEC keeps the write end out of programs started meanwhile, which would otherwise hold
    // the gate shut after open().
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    held_->read_fd = fds[0];
    held_->write_fd = fds[1];
}

StartGate::~StartGate() {
    // Lets go any child still waiting when the test leaves without opening the gate.
    open();
    if (held_->read_fd != -1) ::close(held_->read_fd);
}

void StartGate::open() {
    // Closing reaches all waiting children at once, where a written byte would wake only one. The
    // -1 below makes a second call harmless, and the destructor makes one.
    if (held_->write_fd != -1) ::close(held_->write_fd);
    held_->write_fd = -1;
}

namespace {

// A folder of mode 0755 in /tmp, removed with what it holds at exit.
class StagingDir {
public:
    StagingDir() {
        char pattern[] = "/tmp/lk-test-staged-XXXXXX";
        // mkdtemp fills in the name in place and makes the folder for its owner only, so chmod
        // opens it to other users. If either fails path_ stays empty and stage() returns "".
        if (::mkdtemp(pattern) != nullptr && ::chmod(pattern, 0755) == 0) path_ = pattern;
    }
    ~StagingDir() {
        // The files go first, because rmdir removes only an empty folder.
        for (const auto& file : files_) ::unlink(file.c_str());
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;

    // Copies the program in once; returns the copy's path, or "" on failure.
    std::string stage(const std::string& program, const std::string& as) {
        if (path_.empty()) return "";
        const std::string target = path_ + "/" + as;
        // Copies are known by their target name alone, so one value of as must stand for one
        // program during the whole run.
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
            // A short write counts as a failure, so a truncated program is never handed out.
            ok = ::write(out, buffer, static_cast<size_t>(n)) == n;
        }
        // The loop also ends on a read error, where n is -1; only 0 means the whole file was read.
        ok = ok && n == 0;
        ::close(in);
        // close stands before ok so that it is called even after a failure, and its own result
        // counts because a write error may show up only there.
        if (out != -1) ok = ::close(out) == 0 && ok;
        // The mode given to open was reduced by the umask; chmod sets it in full.
        return ok && ::chmod(to.c_str(), 0755) == 0;
    }

    std::string path_;
    std::vector<std::string> files_;
};

// Guards the one StagingDir of the process. Two threads staging the same name would otherwise both
// try to create the file, and O_EXCL would fail one of them.
std::mutex g_staging_mutex;

}  // namespace

std::string copy_runnable_by_others(const std::string& program, const std::string& as) {
    static StagingDir staging;
    std::lock_guard<std::mutex> lock(g_staging_mutex);
    const std::string staged = staging.stage(program, as);
    // When staging fails the original path is used, and the exec under the other user decides
    // whether that works.
    return staged.empty() ? program : staged;
}

// Only the peer is swapped, for a copy made from LK_PEER_STATIC_PATH; another program must already
// be within the other user's reach.
std::string runnable_by_others(const std::string& program) {
    if (program != LK_PEER_PATH) return program;
    return copy_runnable_by_others(LK_PEER_STATIC_PATH, "lk_peer");
}

namespace {

// One output pipe of a child, and the part of a line read from it so far.
struct OutputPipe {
    int fd = -1;
    std::string pending;

    // Reads what is there and appends the whole lines; false at the end,
    // where it closes the pipe.
    bool read_into(std::vector<std::string>& lines) {
        // A read can end in the middle of a line: "rea" and then "dy\nrol" give the line "ready"
        // and leave "rol" pending until its newline comes.
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            ::close(fd);
            // Marks the pipe as ended for read_lines and output_ended, and keeps the destructor
            // from closing the descriptor again.
            fd = -1;
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        return true;
    }

    ~OutputPipe() {
        if (fd != -1) ::close(fd);
    }
};

// A forked child with its stdout (and stdin, and stderr if asked) on pipes.
class PosixProcess : public Child::Process {
public:
    // Forks; the child switches to run_as and runs in_child, which must not return.
    PosixProcess(const Spawn& how, const std::function<void()>& in_child) {
        int out[2], err[2] = {-1, -1}, in[2];
        // The flag closes these descriptors at exec; the copies dup2 makes on the standard streams
        // do not carry it, so they survive.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
        if (how.stderr_to == Spawn::Stderr::apart && ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            if (how.stderr_to != Spawn::Stderr::inherit) {
                ::dup2(how.stderr_to == Spawn::Stderr::join ? out[1] : err[1], STDERR_FILENO);
            }
            ::dup2(in[0], STDIN_FILENO);
            // A child that runs a body without exec would otherwise keep its own
            // stdin open and never see it close.
            for (int fd : {out[0], out[1], in[0], in[1], err[0], err[1]}) {
                if (fd != -1) ::close(fd);
            }
            if (how.run_as != kSameUser) {
                // The group is switched before the user: once root's user id is given up, the
                // process may no longer change its group.
                if (::setresgid(how.run_as, how.run_as, how.run_as) != 0 ||
                    ::setresuid(how.run_as, how.run_as, how.run_as) != 0) {
                    ::_exit(126);
                }
                // The test's working folder may be closed to that user.
                if (::chdir("/") != 0) ::_exit(126);
            }
            // Set after the fork, so the test's own environment stays as it was.
            for (const auto& [name, value] : how.env) ::setenv(name.c_str(), value.c_str(), 1);
            in_child();
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // The parent must give up the child's ends: while it held a write end itself, reading
        // would never reach the end of the output.
        if (err[1] != -1) ::close(err[1]);
        stdout_.fd = out[0];
        // Stays -1 unless stderr was asked for apart, and read_lines then skips it.
        stderr_.fd = err[0];
        stdin_fd_ = in[1];
    }

    ~PosixProcess() override {
        if (stdin_fd_ != -1) ::close(stdin_fd_);
    }

    bool read_lines(std::vector<std::string>& lines, std::vector<std::string>& error_lines,
                    std::chrono::milliseconds timeout) override {
        OutputPipe* const pipes[2] = {&stdout_, &stderr_};
        std::vector<std::string>* const sinks[2] = {&lines, &error_lines};
        pollfd fds[2];
        nfds_t count = 0;
        // Maps a poll slot back to its pipe, as ended pipes get no slot. With stdout ended and
        // stderr open, slot 0 holds pipe 1 and its lines go to error_lines.
        int of[2];
        for (int i = 0; i < 2; ++i) {
            if (pipes[i]->fd == -1) continue;
            of[count] = i;
            fds[count++] = pollfd{pipes[i]->fd, POLLIN, 0};
        }
        // With no pipe left this returns at once without waiting, so callers check output_ended()
        // to avoid spinning until their deadline.
        if (count == 0 || ::poll(fds, count, static_cast<int>(timeout.count())) <= 0) return false;
        bool read = false;
        for (nfds_t k = 0; k < count; ++k) {
            // read_into stands first so that it runs even if the other pipe already gave data. Any
            // event counts, because a hang-up must be read to find the end. True means bytes came,
            // not necessarily a whole line.
            if (fds[k].revents != 0) read = pipes[of[k]]->read_into(*sinks[of[k]]) || read;
        }
        return read;
    }

    bool output_ended() const override { return stdout_.fd == -1 && stderr_.fd == -1; }

    bool write_stdin(const std::string& text) override {
        // A partial write is reported as false, although part of the text has then reached the
        // child.
        return stdin_fd_ != -1 && ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void close_stdin() override {
        if (stdin_fd_ != -1) ::close(stdin_fd_);
        stdin_fd_ = -1;
    }

    // Polls with WNOHANG until the child ends or time is up; a timeout of 0 makes a single check.
    // The result is kept in status_, since a child can be reaped only once.
    std::optional<int> exit_status(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_ && pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // A child ended by a signal gives -1, the same value Child::wait_exit returns on
                // timeout.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 5ms));
        }
        return status_;
    }

    void kill() override { signal(SIGKILL); }

    void signal(int number) {
        // After reaping, the system may give the pid to another process, so nothing is sent then.
        // The test for > 0 matters as well: kill with -1 addresses every process the caller may
        // signal.
        if (pid_ > 0 && !status_) ::kill(pid_, number);
    }

    ProcessId pid() const override { return pid_; }

private:
    pid_t pid_ = -1;
    OutputPipe stdout_;
    OutputPipe stderr_;
    int stdin_fd_ = -1;
    std::optional<int> status_;
};

}  // namespace

std::unique_ptr<Child::Process> start_process(const std::vector<std::string>& original_argv, const Spawn& how) {
    // Staged before fork: the child only switches user and execs.
    std::vector<std::string> argv = original_argv;
    if (how.run_as != kSameUser && !argv.empty()) argv[0] = runnable_by_others(argv[0]);
    // The lambda may refer to locals by reference: it runs inside the constructor, in the child's
    // own copy of memory.
    return std::make_unique<PosixProcess>(how, [&] {
        // The wait comes after the user switch and just before exec, so an opened gate releases
        // children that are otherwise ready to run.
        if (how.gate != nullptr) how.gate->held().wait_in_child();
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv needs the closing null pointer. It does not search PATH, so argv[0] must be a
        // path.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    });
}

namespace {

std::unique_ptr<Child::Process> fork_process(const std::function<int()>& body, UserId run_as) {
    Spawn how;
    how.run_as = run_as;
    return std::make_unique<PosixProcess>(how, [&] {
        const int status = body();
        // _exit does not flush stdio, and output to a pipe is buffered, so lines would be lost
        // without this. _exit also skips the exit-time destructors, so a child does not remove the
        // parent's staged files.
        std::fflush(stdout);
        ::_exit(status);
    });
}

}  // namespace

ForkedChild::ForkedChild(const std::function<int()>& body, UserId run_as) : Child(fork_process(body, run_as)) {}

void signal_and_wait(Child& child, int signal) {
    ::kill(child.pid(), signal);
    // Reads the output and reaps the child. One that ignores the signal is waited for until the
    // default timeout and then left running.
    child.wait_exit();
}

// For a quick check that needs no output pipes; it blocks until fn is done. Only the low 8 bits of
// fn's result come back, and 126 also means that the user switch failed.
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

std::set<pid_t> threads_of_this_process() {
    std::set<pid_t> tids;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return tids;
    while (const dirent* entry = ::readdir(dir)) {
        // The folder has one entry for each thread, named by its id. "." and ".." are skipped, as
        // std::stol would throw on them.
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
            // The prefix is 24 characters long, and std::stol skips the blank after it. The
            // nonvoluntary line does not match, as the test is for the start of the line. A thread
            // that has ended has no file and adds nothing.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    return total;
}

std::vector<std::string> answer_sockets() {
    std::vector<std::string> names;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        // The table shows the leading zero byte of an abstract socket name as "@", which is cut
        // off here. It lists the sockets of other processes as well, not just this one's.
        const auto at = line.find("@lonekeep-answer-");
        if (at != std::string::npos) names.push_back(line.substr(at + 1));
    }
    return names;
}

}  // namespace lktest
