// The C entry points of forwarded launches.
#include <cstring>
#include <string>

#include "FrontState.h"
#include "LaunchForward.h"
#include "LaunchFront.h"
#include "LaunchServe.h"
#include "Lonekeep.h"
#include "Platform.h"
#include "WaitingSends.h"

namespace {

std::string bytes_of(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

void register_launch_request() {
    if (!ipc_watcher) return;
    if (lk_launch::handler() == nullptr) {
        ipc_watcher->UnregisterIPCMsg(lk_launch::kLaunchMsgId);
        return;
    }
    IPCMsg msg{lk_launch::kLaunchMsgId, lk_launch::kLaunchHandle, lk_launch::launch_request_callback};
    ipc_watcher->RegisterIPCMsg(msg);
}

int forward_launch(std::vector<std::string> argv, int timeout_ms) {
    const lk_reply::Deadline deadline = lk_reply::deadline_after(timeout_ms);
    const lk_reply::WaitingSend waiting;
    if (!waiting.admitted()) return lk_launch::kNotTaken;  // a release is under way
    if (LK_is_primary_instance() || !ipc_watcher || !app_instance) return lk_launch::kNotTaken;
    try {
        return lk_launch::forward(*ipc_watcher, lk_launch::this_process_launch(std::move(argv)), deadline);
    } catch (const std::exception&) {
        return lk_launch::kNotTaken;
    }
}

extern "C" {

int LK_forward_launch(int argc, const char* const* argv, int timeout_ms) {
    if (argc < 0 || (argc > 0 && argv == nullptr)) return lk_launch::kNotTaken;
    try {
        return forward_launch(lk_platform::launch_arguments(argc, argv), timeout_ms);
    } catch (const std::exception&) {
        return lk_launch::kNotTaken;
    }
}

void LK_set_launch_handler(LKLaunchCallback callback) {
    lk_launch::set_handler(callback);
    register_launch_request();
}

int LK_launch_argc(const LKLaunch* launch) {
    return launch != nullptr ? static_cast<int>(launch->data.argv.size()) : 0;
}

const char* LK_launch_argv(const LKLaunch* launch, int index) {
    if (launch == nullptr || index < 0 || static_cast<size_t>(index) >= launch->data.argv.size()) return nullptr;
    return launch->data.argv[static_cast<size_t>(index)].c_str();
}

const char* LK_launch_cwd(const LKLaunch* launch) { return launch != nullptr ? launch->data.cwd.c_str() : nullptr; }

const char* LK_launch_getenv(const LKLaunch* launch, const char* name) {
    if (launch == nullptr || name == nullptr || std::strchr(name, '=') != nullptr) return nullptr;
    const size_t length = std::strlen(name);
    for (const std::string& entry : launch->data.environment) {
        if (entry.compare(0, length, name) == 0 && entry.size() > length && entry[length] == '=') {
            return entry.c_str() + length + 1;
        }
    }
    return nullptr;
}

void LK_launch_print(LKLaunch* launch, const char* text) {
    if (launch != nullptr) lk_launch::print(*launch, lk_launch::Kind::out, bytes_of(text));
}

void LK_launch_printerr(LKLaunch* launch, const char* text) {
    if (launch != nullptr) lk_launch::print(*launch, lk_launch::Kind::err, bytes_of(text));
}

void LK_launch_finish(LKLaunch* launch, int exit_status) {
    if (launch != nullptr) lk_launch::finish(launch, exit_status);
}

}  // extern "C"
