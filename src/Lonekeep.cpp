// The C entry points and the process-wide state behind them.
#include "Lonekeep.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AppInstance.h"
#include "LockHolder.h"
#include "PendingReplies.h"
#include "PlatformIPCWatcher.h"
#include "utf8.h"
#include "utils.h"

// Changed only by LK_init and LK_release, which must not overlap other calls.
bool is_initialized = false;
std::unique_ptr<AppInstance> app_instance;
std::unique_ptr<IPCWatcher> ipc_watcher;

namespace {

// What LK_init does up to the decision to quit, which it returns: true for a
// secondary told to quit at once.
bool start_instance(const char* app_handle, bool quit_immediate) {
    // The watcher exists in every instance (a secondary sends through it),
    // but its threads start only once the lock says this is the primary, so
    // a secondary never creates, owns or removes the queue.
    if (!ipc_watcher) ipc_watcher = std::make_unique<UnixIPCWatcher>(app_handle);
    if (!app_instance) {
        app_instance = std::make_unique<LinuxAppInstance>();
        app_instance->init(app_handle);
    }

    if (LK_is_primary_instance()) {
        ipc_watcher->start();
        is_initialized = true;
        return false;
    }

    ipc_watcher->stop();
    if (!quit_immediate) {
        is_initialized = true;
        return false;
    }
    return true;
}

void release_instance() {
    // The instance goes first: a primary gives up its lock and removes its
    // lock file before the watcher's threads are joined.
    if (app_instance) {
        app_instance->release();
        app_instance.reset();
    }
    if (ipc_watcher) {
        ipc_watcher->stop();
        ipc_watcher.reset();
    }
    // Once nothing dispatches any more: requests discarded unhandled and
    // answers deferred to tickets will never come.
    lk_reply::abandon_pending_replies();
    is_initialized = false;
}

// The primary's pid, found through the lock this secondary failed to take:
// 0 when /proc/locks cannot be read, -1 when nobody holds the lock now.
pid_t primary_process_id() {
    const auto* instance = dynamic_cast<const LinuxAppInstance*>(app_instance.get());
    struct stat lock_file {};
    if (instance == nullptr || instance->lock_fd == -1 || ::fstat(instance->lock_fd, &lock_file) != 0) return 0;
    const std::optional<pid_t> holder = flock_holder(lock_file);
    if (!holder) return 0;
    return *holder > 0 ? *holder : -1;
}

// The caller's copy of an answer text, one code point per element.
wchar_t* wide_answer(const std::string& utf8) {
    std::wstring wide;
    if (!lk_utf8::decode(utf8, wide)) return nullptr;
    auto out = std::make_unique<wchar_t[]>(wide.size() + 1);
    std::memcpy(out.get(), wide.data(), wide.size() * sizeof(wchar_t));
    out[wide.size()] = L'\0';
    return out.release();
}

}  // namespace

extern "C" {

void LK_init(const char* app_handle, AppOnQuitCallback on_quit_callback, bool quit_immediate) {
    if (is_initialized && ipc_watcher && app_instance) return;
    if (app_handle == nullptr) return;

    if (!start_instance(app_handle, quit_immediate)) return;
    if (on_quit_callback != nullptr) on_quit_callback();
    release_instance();
    std::exit(0);
}

void LK_release(void) { release_instance(); }

bool LK_is_loaded(void) { return is_initialized && ipc_watcher && app_instance; }

bool LK_is_primary_instance(void) { return app_instance && app_instance->IsFirstInstance(); }

void LK_create_IPCMsg(IPCMsg* msg_obj, const char* msg_handle, IPCMsgCallback callback) {
    if (msg_obj == nullptr || msg_handle == nullptr || callback == nullptr) return;
    msg_obj->msg_id = random_number(1000, 9999);
    msg_obj->msg_handle = msg_handle;
    msg_obj->callback = callback;
}

void LK_register_msg(IPCMsg* msg_obj) {
    if (ipc_watcher && msg_obj) ipc_watcher->RegisterIPCMsg(*msg_obj);
}

void LK_unregister_msg(int msg_id) {
    if (ipc_watcher) ipc_watcher->UnregisterIPCMsg(msg_id);
}

void LK_send_msg_request(IPCMsgData* request) {
    if (LK_is_primary_instance()) return;  // a primary never sends to itself
    if (ipc_watcher && request) ipc_watcher->SendMsg(*request);
}

int LK_send_msg_request_wait(IPCMsgData* request, int timeout_ms, wchar_t** reply) {
    if (reply != nullptr) *reply = nullptr;
    const lk_reply::Deadline deadline = lk_reply::deadline_after(timeout_ms);
    if (LK_is_primary_instance() || !ipc_watcher || !app_instance || request == nullptr) return -1;
    const pid_t primary = primary_process_id();
    if (primary == -1) return -1;  // the primary is gone already
    const lk_reply::Answer answer = ipc_watcher->SendMsgAndWait(*request, deadline, primary);
    if (answer.outcome == 1 && answer.text && reply != nullptr) *reply = wide_answer(*answer.text);
    return answer.outcome;
}

void LK_free_reply(wchar_t* reply) { delete[] reply; }

void LK_reply(const wchar_t* text) { lk_reply::reply_in_current_scope(text); }

long LK_defer_reply(void) { return lk_reply::defer_current_reply(); }

void LK_reply_to(long ticket, const wchar_t* text) { lk_reply::reply_to_ticket(ticket, text); }

int LK_get_process_id(void) { return app_instance ? app_instance->get_process_id() : -1; }

void LK_focus_window(const wchar_t* window_name) {
    if (app_instance && window_name) app_instance->FocusWindow(window_name);
}

}  // extern "C"
