// The C entry points and the process-wide state behind them.
#include "Lonekeep.h"

#include <cstdlib>
#include <memory>

#include "ActivationRequest.h"
#include "AppInstance.h"
#include "PlatformIPCWatcher.h"
#include "StartupNotification.h"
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
    // A secondary ends its launch feedback: it will show no window.
    if (app_instance && !app_instance->IsFirstInstance()) lk_startup::end_launch_feedback();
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

void LK_focus_window(const wchar_t* window_name) {
    if (!app_instance || !window_name) return;
    if (!LK_is_primary_instance() && ipc_watcher) {
        // The primary goes first: on some desktops only it can raise itself.
        const std::wstring token = lk_activation::launch_token_payload();
        IPCMsgData request{LK_ACTIVATION_HANDLE, token.c_str()};
        ipc_watcher->SendMsg(request);
        if (lk_activation::token_is_startup_id()) lk_startup::handed_over() = true;
    }
    app_instance->FocusWindow(window_name);
}

}  // extern "C"
