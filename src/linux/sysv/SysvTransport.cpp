/*
 * Gives an app name its System V lock, queue watcher and clean-up, and works out whether a primary
 * can be reached. The probe reads the lock file first, then the queue at the key made from the
 * name, and turns to a side queue or a socket only when that queue does not settle it. Each
 * finding is added to one channel text, while channel_ready may go from false to true but never
 * back. Looking at a queue leaves its records where they are.
 */
#include "SysvTransport.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "LinuxAppInstance.h"
#include "LockProbe.h"
#include "MeetingPlace.h"
#include "PlatformIPCWatcher.h"
#include "QueueLiveness.h"
#include "SharedKey.h"
#include "SocketChannel.h"

namespace {

struct QueueLook {
    key_t key = -1;
    int id = -1;
    msqid_ds ds{};
    bool is_private = false;  // created and owned by this user, mode 0600
};

QueueLook look_at_queue(const std::string& name) {
    QueueLook queue;
    queue.key = UnixIPCWatcher::generate_ipc_key(name.c_str());
    // No IPC_CREAT, so a missing queue stays missing. A queue whose state cannot be read, say
    // because it was removed between the two calls, also ends with id -1, so ds holds real data
    // whenever id is not -1.
    queue.id = ::msgget(queue.key, 0);
    if (queue.id == -1 || ::msgctl(queue.id, IPC_STAT, &queue.ds) != 0) {
        queue.id = -1;
        return queue;
    }
    queue.is_private = UnixIPCWatcher::is_private_to_this_user(queue.ds);
    return queue;
}

// Records wait and nothing was read since the last one came, seconds ago:
// the primary is stopped, or a callback holds its receiver up.
constexpr time_t kUnreadFor = 3;

std::string clock_time(time_t at) {
    tm local{};
    char text[16] = "?";
    if (::localtime_r(&at, &local) != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string describe_unread(const QueueLook& queue) {
    if (queue.id == -1 || queue.ds.msg_qnum == 0) return "";
    const time_t now = std::time(nullptr);
    // msg_stime is the time of the last send: with it at 100, a look at 102 says nothing and one
    // at 103 reports the wait.
    if (now - queue.ds.msg_stime < kUnreadFor) return "";
    const time_t last_read = queue.ds.msg_rtime;
    std::string text = std::to_string(static_cast<unsigned long>(queue.ds.msg_qnum)) +
                       " request(s) wait unread since " + clock_time(queue.ds.msg_stime);
    text += last_read > 0 ? "; the primary last read one " + std::to_string(now - last_read) + " s ago, at " +
                                clock_time(last_read)
                          : "; the primary never read one";
    return text;
}

std::string describe(const QueueLook& queue) {
    char key[16];
    // The cast keeps a negative key printable as eight hex digits: -1 becomes 0xffffffff.
    std::snprintf(key, sizeof key, "0x%08" PRIx32, static_cast<uint32_t>(queue.key));
    std::string text = std::string("key ") + key;
    if (queue.id == -1) return text + ", none";
    const auto waiting = static_cast<unsigned long>(queue.ds.msg_qnum);
    text += ", id " + std::to_string(queue.id) + ", " + std::to_string(waiting) +
            (waiting == 1 ? " record waiting" : " records waiting");
    if (!queue.is_private) text += " (not private to this user: nothing is sent to it)";
    return text;
}

}  // namespace

const char* SysvTransport::kind() const { return "sysv"; }

std::string SysvTransport::scope(const std::string& app_name) const {
    const std::string path = LinuxAppInstance::lock_file_path(app_name);
    // Keeps the trailing slash: "/tmp/app.lock" gives "/tmp/". Without any slash, npos + 1 wraps
    // to 0 and the result is empty.
    return path.substr(0, path.rfind('/') + 1);
}

std::unique_ptr<AppInstance> SysvTransport::make_instance() const { return std::make_unique<LinuxAppInstance>(); }

std::unique_ptr<IPCWatcher> SysvTransport::make_watcher(const char* app_name) const {
    return std::make_unique<UnixIPCWatcher>(app_name);
}

std::string SysvTransport::lock_place(const std::string& app_name) {
    return LinuxAppInstance::lock_file_path(app_name);
}

// Call it only when no primary of this name lives: nothing here looks at the lock first, and
// removing the queue discards the records still waiting in it.
void SysvTransport::remove_leftovers(const std::string& app_name) {
    ::unlink(lock_place(app_name).c_str());
    const int queue = ::msgget(UnixIPCWatcher::generate_ipc_key(app_name.c_str()), 0);
    if (queue != -1) ::msgctl(queue, IPC_RMID, nullptr);
    // The socket beside the queue, which a killed primary leaves behind.
    const std::string socket_path = lk_meeting::queue_socket_path(app_name);
    if (!socket_path.empty()) ::unlink(socket_path.c_str());
}

PrimaryProbe SysvTransport::probe(const std::string& app_name) const {
    PrimaryProbe probe;
    probe.lock_place = LinuxAppInstance::lock_file_path(app_name);
    const lk_lock::LockLook lock = lk_lock::look_at_lock(probe.lock_place, lk_lock::Fallback::try_lock);
    probe.lock = lock.state;
    probe.lock_text = lk_lock::describe(probe.lock_place, lock);
    // queue.key is set even when no queue is found; the side queue lookup and the sharing text
    // below depend on that.
    const QueueLook queue = look_at_queue(app_name);
    const uint32_t hash = lk_shared_key::name_hash(app_name.c_str());
    probe.channel_ready = queue.is_private;
    probe.channel_name = "queue";
    probe.channel_text = describe(queue);
    if (queue.is_private) probe.unread_text = describe_unread(queue);
    // While another name owns the key, senders go to this name's side queue.
    if (!probe.channel_ready && lk_queue::queue_listened_to(lk_shared_key::side_queue_key(queue.key, hash)) != -1) {
        probe.channel_ready = true;
        probe.channel_text += "; this name's primary listens on its side queue";
    }
    const std::string sharing = lk_shared_key::describe_sharing(queue.key, hash);
    if (!sharing.empty()) probe.channel_text += "; key " + sharing;
    // A primary in another IPC namespace: its queue is out of sight, the
    // socket beside it is not.
    const std::string socket_path = lk_meeting::queue_socket_path(app_name);
    // An empty socket path counts as no answer, so it needs no test of its own here.
    if (queue.id == -1 && lk_socket::primary_answers(socket_path)) {
        probe.channel_ready = true;
        probe.channel_text += "; socket " + socket_path + ", a primary listens";
    }
    return probe;
}
