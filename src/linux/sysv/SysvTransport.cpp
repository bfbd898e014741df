#include "SysvTransport.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "LinuxAppInstance.h"
#include "LockProbe.h"
#include "PlatformIPCWatcher.h"
#include "SharedKey.h"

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
    queue.id = ::msgget(queue.key, 0);
    if (queue.id == -1 || ::msgctl(queue.id, IPC_STAT, &queue.ds) != 0) {
        queue.id = -1;
        return queue;
    }
    queue.is_private = UnixIPCWatcher::is_private_to_this_user(queue.ds);
    return queue;
}

std::string describe(const QueueLook& queue) {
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

}  // namespace

const char* SysvTransport::kind() const { return "sysv"; }

std::string SysvTransport::scope(const std::string& app_name) const {
    const std::string path = LinuxAppInstance::lock_file_path(app_name);
    return path.substr(0, path.rfind('/') + 1);
}

std::unique_ptr<AppInstance> SysvTransport::make_instance() const { return std::make_unique<LinuxAppInstance>(); }

std::unique_ptr<IPCWatcher> SysvTransport::make_watcher(const char* app_name) const {
    return std::make_unique<UnixIPCWatcher>(app_name);
}

std::string SysvTransport::lock_place(const std::string& app_name) {
    return LinuxAppInstance::lock_file_path(app_name);
}

void SysvTransport::remove_leftovers(const std::string& app_name) {
    ::unlink(lock_place(app_name).c_str());
    const int queue = ::msgget(UnixIPCWatcher::generate_ipc_key(app_name.c_str()), 0);
    if (queue != -1) ::msgctl(queue, IPC_RMID, nullptr);
}

PrimaryProbe SysvTransport::probe(const std::string& app_name) const {
    PrimaryProbe probe;
    probe.lock_place = LinuxAppInstance::lock_file_path(app_name);
    const lk_lock::LockLook lock = lk_lock::look_at_lock(probe.lock_place, lk_lock::Fallback::try_lock);
    probe.lock = lock.state;
    probe.lock_text = lk_lock::describe(probe.lock_place, lock);
    const QueueLook queue = look_at_queue(app_name);
    probe.channel_ready = queue.is_private;
    probe.channel_name = "queue";
    probe.channel_text = describe(queue);
    const std::string sharing = lk_shared_key::describe_sharing(queue.key, lk_shared_key::name_hash(app_name.c_str()));
    if (!sharing.empty()) probe.channel_text += "; key " + sharing;
    return probe;
}
