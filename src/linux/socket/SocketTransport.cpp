#include "SocketTransport.h"

#include <unistd.h>

#include <utility>

#include "LinuxAppInstance.h"
#include "LockProbe.h"
#include "MeetingPlace.h"
#include "SocketChannel.h"
#include "SocketIPCWatcher.h"

namespace {

// Only looks: the folder is made by the launch that takes part (LK_init),
// never by choosing the transport, which the tool does too.
const Transport* make_socket_transport(const lk_meeting::Sandbox& sandbox) {
    std::string folder = lk_meeting::meeting_folder(sandbox);
    if (!lk_meeting::fits_every_socket_path(folder) || !lk_meeting::private_folder_can_be_had(folder)) return nullptr;
    // The sandbox's folders are the sandbox's; the user's own is Lonekeep's.
    const auto made_here = sandbox.kind == lk_meeting::SandboxKind::none ? LinuxAppInstance::Folder::made_here
                                                                         : LinuxAppInstance::Folder::given;
    return new SocketTransport(std::move(folder), made_here);
}

}  // namespace

SocketTransport::SocketTransport(std::string folder, LinuxAppInstance::Folder kind)
    : folder_(std::move(folder)), folder_kind_(kind) {}

const char* SocketTransport::kind() const { return "socket"; }

std::string SocketTransport::scope(const std::string&) const { return folder_ + "/"; }

std::unique_ptr<AppInstance> SocketTransport::make_instance() const {
    return std::make_unique<LinuxAppInstance>(folder_, folder_kind_);
}

std::unique_ptr<IPCWatcher> SocketTransport::make_watcher(const char* app_name) const {
    return std::make_unique<SocketIPCWatcher>(app_name, lk_meeting::socket_path_in(folder_, app_name));
}

namespace {

std::string this_process_folder() { return lk_meeting::meeting_folder(lk_meeting::detect_sandbox()); }

}  // namespace

std::string SocketTransport::lock_place(const std::string& app_name) {
    return LinuxAppInstance::lock_file_path_in(this_process_folder(), app_name);
}

void SocketTransport::remove_leftovers(const std::string& app_name) {
    ::unlink(lock_place(app_name).c_str());
    ::unlink(lk_meeting::socket_path_in(this_process_folder(), app_name).c_str());
}

PrimaryProbe SocketTransport::probe(const std::string& app_name) const {
    PrimaryProbe probe;
    probe.lock_place = LinuxAppInstance::lock_file_path_in(folder_, app_name);
    lk_lock::LockLook lock = lk_lock::look_at_lock(probe.lock_place, lk_lock::Fallback::assume_held);
    const std::string socket_path = lk_meeting::socket_path_in(folder_, app_name);
    probe.channel_ready = lk_socket::primary_answers(socket_path);
    // The mark holds across PID namespaces; a primary that answers at the
    // socket holds the lock too, whatever the file system can tell.
    const bool usable = lock.state == PrimaryProbe::Lock::free || lock.state == PrimaryProbe::Lock::held;
    if (usable) {
        const bool held = probe.channel_ready || lock.marked || lock.holder > 0;
        lock.state = held ? PrimaryProbe::Lock::held : PrimaryProbe::Lock::free;
    }
    probe.lock = lock.state;
    probe.lock_text = lk_lock::describe(probe.lock_place, lock);
    probe.channel_name = "socket";
    probe.channel_text = socket_path + (probe.channel_ready ? ", a primary listens" : ", nobody listens");
    return probe;
}

const Transport* socket_transport_if_needed(bool requested) {
    // Decided once, whoever asks first: the environment a process starts
    // with does not change where its instances meet.
    static const lk_meeting::Sandbox sandbox = lk_meeting::detect_sandbox();
    if (!requested && sandbox.kind == lk_meeting::SandboxKind::none) return nullptr;
    static const Transport* const transport = make_socket_transport(sandbox);
    return transport;
}
