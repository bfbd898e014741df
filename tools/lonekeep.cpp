// lonekeep: Lonekeep's single-instance protocol from the command line, so
// shell scripts and launchers in any language can hand requests to a running
// primary instance, bring windows to the front and look at an instance.
//
// The tool only ever looks and sends. It never takes an instance's lock, never
// creates a lock file or a queue and never removes one: a tool that briefly
// became primary could make an application starting at that moment believe
// it is secondary and quit.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppInstance.h"
#include "PlatformIPCWatcher.h"

namespace {

using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitNoPrimary = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

// A primary takes its lock before its receiver creates the queue; a request
// sent right after the application was launched waits this long for it.
constexpr auto kQueueWait = 2s;
constexpr auto kQueuePoll = 20ms;

constexpr const char* kUsage =
    "usage: lonekeep send [--] NAME HANDLE [DATA]\n"
    "       lonekeep focus [--] TITLE\n"
    "       lonekeep status [--] NAME\n"
    "       lonekeep --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Talks to single-instance applications built with Lonekeep.\n"
    "\n"
    "  send NAME HANDLE [DATA]  hand the request HANDLE, with the text DATA, to\n"
    "                           the running primary instance of NAME\n"
    "  focus TITLE              ask the desktop to bring the window titled\n"
    "                           exactly TITLE to the front\n"
    "  status NAME              show whether a primary instance of NAME runs,\n"
    "                           its queue key and the requests waiting in it\n"
    "\n"
    "Texts are taken as UTF-8. A request takes at most 7168 bytes: HANDLE,\n"
    "DATA and 8. Arguments after -- are never taken as options, so DATA may\n"
    "begin with '-'.\n"
    "\n"
    "Exit status: 0 on success (for status: a primary runs); 1 when no\n"
    "primary instance of NAME runs; 2 for bad arguments; 3 for other errors.\n";

class UsageError {
public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ != -1) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void fail(const std::string& message) { std::fprintf(stderr, "lonekeep: %s\n", message.c_str()); }

// Strict UTF-8 to one code point per wchar_t, as the wire format expects.
// Overlong forms, surrogates and values above U+10FFFF are refused.
std::optional<std::wstring> decode_utf8(const std::string& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2
                              : lead >= 0xE0 && lead < 0xF0                ? 3
                              : lead >= 0xF0 && lead < 0xF5                ? 4
                                                                           : 0;
        if (length == 0 || i + length > text.size()) return std::nullopt;
        uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        out += static_cast<wchar_t>(cp);
        i += length;
    }
    return out;
}

std::wstring utf8_argument(const std::string& what, const std::string& text) {
    auto wide = decode_utf8(text);
    if (!wide) throw UsageError(what + " is not valid UTF-8");
    return *wide;
}

// Any name the library takes: the library maps it to a lock file in /tmp.
std::string checked_name(const std::string& name) {
    if (name.empty()) throw UsageError("NAME must not be empty");
    return name;
}

// The operands of a command: everything after "--" as it is; before it, an
// argument that begins with '-' is an option, and commands take none.
std::vector<std::string> operands(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (args[i].size() > 1 && args[i][0] == '-') {
            throw UsageError("unknown option '" + args[i] + "' (put -- before a text that begins with '-')");
        }
        out.push_back(args[i]);
    }
    return out;
}

// ---- the lock ----------------------------------------------------------

struct LockState {
    enum Kind { Missing, Unreadable, OtherUser, Free, Held } kind = Missing;
    pid_t holder = 0;  // from /proc/locks; 0 when unknown
    uid_t owner = 0;
    int error = 0;
};

// Looks up an flock() lock on the file in /proc/locks, which shows every
// lock without taking one. Empty when /proc/locks cannot be read.
std::optional<LockState> lock_from_proc_locks(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    if (!locks) return std::nullopt;
    LockState state;
    state.kind = LockState::Free;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, type, mode, access, device;
        long pid = 0;
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:2146466 0 EOF"; waiting
        // requests read "1: -> FLOCK ..." and hold nothing.
        if (!(fields >> id >> type >> mode >> access >> pid >> device) || type != "FLOCK") continue;
        unsigned dev_major = 0, dev_minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%llu", &dev_major, &dev_minor, &inode) != 3) continue;
        if (dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) && inode == st.st_ino) {
            state.kind = LockState::Held;
            state.holder = static_cast<pid_t>(pid);
            break;
        }
    }
    return state;
}

// Without /proc/locks, a shared try-lock released at once tells whether a
// primary holds the exclusive lock.
LockState lock_from_try_lock(int fd) {
    LockState state;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        state.kind = LockState::Free;
    } else {
        state.kind = LockState::Held;
    }
    return state;
}

LockState probe_lock(const std::string& path) {
    // Read-only and without O_CREAT: looking must not create the file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    LockState state;
    if (fd.get() == -1) {
        state.kind = errno == ENOENT ? LockState::Missing : LockState::Unreadable;
        state.error = errno;
        return state;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        state.kind = LockState::Unreadable;
        state.error = errno;
        return state;
    }
    // The library ignores a lock file of another user, so no instance of
    // this user can be holding it.
    if (st.st_uid != ::geteuid()) {
        state.kind = LockState::OtherUser;
        state.owner = st.st_uid;
        return state;
    }
    if (auto state = lock_from_proc_locks(st)) return *state;
    return lock_from_try_lock(fd.get());
}

std::string describe_lock(const std::string& path, const LockState& lock) {
    switch (lock.kind) {
    case LockState::Missing:
        return path + ", missing";
    case LockState::Unreadable:
        return path + ", cannot be read: " + std::strerror(lock.error);
    case LockState::OtherUser:
        return path + ", belongs to uid " + std::to_string(lock.owner) + " (not this user)";
    case LockState::Free:
        return path + ", not held";
    case LockState::Held:
        return path + (lock.holder > 0 ? ", held by pid " + std::to_string(lock.holder) : ", held");
    }
    return path;
}

std::string no_primary_message(const std::string& name, const LockState& lock) {
    if (lock.kind == LockState::OtherUser) {
        return "/tmp/" + name + ".lock belongs to another user; no instance of " + name +
               " of yours can hold it";
    }
    return "no instance of " + name + " is running";
}

// ---- the queue ---------------------------------------------------------

struct QueueState {
    key_t key = -1;
    int id = -1;
    msqid_ds ds{};
    bool is_private = false;  // created and owned by this user, mode 0600
};

QueueState probe_queue(const std::string& name) {
    QueueState queue;
    queue.key = UnixIPCWatcher::generate_ipc_key(name.c_str());
    queue.id = ::msgget(queue.key, 0);
    if (queue.id == -1 || ::msgctl(queue.id, IPC_STAT, &queue.ds) != 0) {
        queue.id = -1;
        return queue;
    }
    queue.is_private = UnixIPCWatcher::is_private_to_this_user(queue.ds);
    return queue;
}

std::optional<QueueState> wait_for_private_queue(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + kQueueWait;
    while (true) {
        QueueState queue = probe_queue(name);
        if (queue.is_private) return queue;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kQueuePoll);
    }
}

std::string describe_queue(const QueueState& queue) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%08" PRIx32, static_cast<uint32_t>(queue.key));
    std::string text = std::string("key ") + key;
    if (queue.id == -1) return text + ", none";
    const auto waiting = static_cast<unsigned long>(queue.ds.msg_qnum);
    text += ", id " + std::to_string(queue.id) + ", " + std::to_string(waiting) +
            (waiting == 1 ? " record waiting" : " records waiting");
    if (!queue.is_private) text += " (not private to this user: nothing is sent to it)";
    return text;
}

// ---- commands ----------------------------------------------------------

int run_send(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) throw UsageError("send takes NAME HANDLE [DATA]");
    const std::string name = checked_name(args[0]);
    const std::string& handle = args[1];
    utf8_argument("HANDLE", handle);
    const bool has_data = args.size() == 3;
    const std::wstring data = has_data ? utf8_argument("DATA", args[2]) : std::wstring();
    // The library drops a request it cannot fit in one record without a
    // word; say so here instead.
    const size_t encoded = 8 + handle.size() + (has_data ? args[2].size() : 0);
    if (encoded > kMaxPayloadSize) {
        throw UsageError("request too large: " + std::to_string(encoded) + " bytes encoded, at most " +
                         std::to_string(kMaxPayloadSize));
    }

    const LockState lock = probe_lock(LinuxAppInstance::lock_file_path(name));
    if (lock.kind != LockState::Held) {
        fail(no_primary_message(name, lock));
        return kExitNoPrimary;
    }
    if (!wait_for_private_queue(name)) {
        fail("the primary instance of " + name + " has no request queue of this user");
        return kExitNoPrimary;
    }
    // The transport alone, without LK_init: the tool must not try the lock.
    UnixIPCWatcher transport(name.c_str());
    IPCMsgData request{handle.c_str(), has_data ? data.c_str() : nullptr};
    transport.SendMsg(request);
    return kExitOk;
}

int run_focus(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError("focus takes TITLE");
    if (args[0].empty()) throw UsageError("TITLE must not be empty");
    const std::wstring title = utf8_argument("TITLE", args[0]);
    // Focusing needs no lock and no instance state; the desktop reports
    // nothing back, so neither does the tool.
    LinuxAppInstance().FocusWindow(title.c_str());
    return kExitOk;
}

int run_status(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError("status takes NAME");
    const std::string name = checked_name(args[0]);
    const std::string path = LinuxAppInstance::lock_file_path(name);
    const LockState lock = probe_lock(path);
    const bool running = lock.kind == LockState::Held;
    std::printf("name:    %s\n", name.c_str());
    std::printf("lock:    %s\n", describe_lock(path, lock).c_str());
    std::printf("primary: %s\n", running ? "running" : "not running");
    std::printf("queue:   %s\n", describe_queue(probe_queue(name)).c_str());
    return running ? kExitOk : kExitNoPrimary;
}

int run(const std::vector<std::string>& argv) {
    if (argv.empty()) throw UsageError("no command given");
    const std::string& command = argv[0];
    if (command == "--help" || command == "-h") {
        std::printf("%s%s", kUsage, kHelp);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("lonekeep %s\n", LONEKEEP_VERSION);
        return kExitOk;
    }
    const std::vector<std::string> args = operands({argv.begin() + 1, argv.end()});
    if (command == "send") return run_send(args);
    if (command == "focus") return run_focus(args);
    if (command == "status") return run_status(args);
    throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        fail(error.message() + " (try 'lonekeep --help')");
        return kExitUsage;
    } catch (const std::exception& error) {
        fail(error.what());
        return kExitFailure;
    }
}
