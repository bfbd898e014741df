// The C entry points and the process-wide state behind them.
#include "Lonekeep.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "AppInstance.h"
#include "PlatformIPCWatcher.h"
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

// In loop dispatch a callback may call LK_release while LK_dispatch_pending
// is still inside the watcher. A watcher released while a dispatch call runs
// is stopped at once but destroyed only when the last such call has left it.
class DispatchCalls {
public:
    // The watcher to dispatch on, counted as in use; null when there is none.
    IPCWatcher* enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ipc_watcher) return nullptr;
        ++running_;
        return ipc_watcher.get();
    }
    void leave() {
        std::vector<std::unique_ptr<IPCWatcher>> unused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--running_ == 0) unused.swap(retired_);
        }
    }
    // Takes the front's watcher, already stopped, out of service.
    void retire_watcher() {
        std::unique_ptr<IPCWatcher> unused;
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_ > 0) {
            retired_.push_back(std::move(ipc_watcher));
        } else {
            unused = std::move(ipc_watcher);
        }
    }

private:
    std::mutex mutex_;
    int running_ = 0;
    std::vector<std::unique_ptr<IPCWatcher>> retired_;
};

DispatchCalls dispatch_calls;

class DispatchCall {
public:
    DispatchCall() : watcher_(dispatch_calls.enter()) {}
    ~DispatchCall() {
        if (watcher_) dispatch_calls.leave();
    }
    DispatchCall(const DispatchCall&) = delete;
    DispatchCall& operator=(const DispatchCall&) = delete;
    IPCWatcher* watcher() const { return watcher_; }

private:
    IPCWatcher* watcher_;
};

void release_instance() {
    // The instance goes first: a primary gives up its lock and removes its
    // lock file before the watcher's threads are joined.
    if (app_instance) {
        app_instance->release();
        app_instance.reset();
    }
    if (ipc_watcher) {
        ipc_watcher->stop();
        dispatch_calls.retire_watcher();
    }
    is_initialized = false;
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

int LK_get_process_id(void) { return app_instance ? app_instance->get_process_id() : -1; }

int LK_get_dispatch_fd(void) {
    if (!LK_is_loaded() || !LK_is_primary_instance()) return -1;
    return ipc_watcher->switch_to_loop_dispatch();
}

int LK_dispatch_pending(void) {
    if (!LK_is_primary_instance()) return 0;
    const DispatchCall call;
    return call.watcher() ? call.watcher()->dispatch_pending() : 0;
}

void LK_focus_window(const wchar_t* window_name) {
    if (app_instance && window_name) app_instance->FocusWindow(window_name);
}

}  // extern "C"
