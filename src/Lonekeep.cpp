// The C entry points and the process-wide state behind them.
#include "Lonekeep.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "AppInstance.h"
#include "FrontState.h"
#include "LaunchFront.h"
#include "LaunchServe.h"
#include "PendingReplies.h"
#include "Platform.h"
#include "Presenting.h"
#include "Transport.h"
#include "WaitingSends.h"
#include "utf8.h"
#include "utils.h"

// Changed only by LK_init and LK_release, which must not overlap other calls.
// Outside the anonymous namespace on purpose: see FrontState.h.
bool is_initialized = false;
std::unique_ptr<AppInstance> app_instance;
std::unique_ptr<IPCWatcher> ipc_watcher;

namespace {

// A child forked from the process that called LK_init inherits copies of the
// instance and the watcher, but not their threads, and the lock file and the
// queue stay its parent's.
bool in_init_process() { return lk_platform::in_init_process(); }

// Watchers whose threads could not be joined (a forked child's copies, or a
// teardown on the dispatcher thread itself). They are never destroyed: their
// mutexes and condition variables may be held or waited on by threads that
// are gone or still running. Kept reachable, so leak checkers stay quiet.
void keep_unjoined(std::unique_ptr<IPCWatcher> watcher) {
    static auto* kept = new std::vector<IPCWatcher*>;
    kept->push_back(watcher.release());
}

// One line on stderr for a plain send that did not reach the primary.
void report_undelivered(const IPCMsgData& request, const std::string& why) {
    const char* handle = request.msg_handle != nullptr ? request.msg_handle : "";
    std::fprintf(stderr, "Lonekeep: request '%s' not delivered: %s\n", handle, why.c_str());
}

// Ids of the records LK_create_IPCMsg filled and LK_unregister_msg has not
// yet removed: two records with one id would make LK_unregister_msg remove
// the wrong registration. Never destroyed: records may be created while the
// process exits.
constexpr int kFirstMsgId = 1000;
constexpr int kLastMsgId = 9999;
std::mutex& msg_id_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::unordered_set<int>& msg_ids_in_use() {
    static auto* ids = new std::unordered_set<int>;
    return *ids;
}

int draw_unused_msg_id() {
    std::lock_guard<std::mutex> lock(msg_id_mutex());
    auto& in_use = msg_ids_in_use();
    // With every id taken, drawing again would never end: then ids repeat.
    const bool range_full = in_use.size() >= static_cast<size_t>(kLastMsgId - kFirstMsgId + 1);
    int id = random_number(kFirstMsgId, kLastMsgId);
    while (!range_full && in_use.count(id) != 0) id = random_number(kFirstMsgId, kLastMsgId);
    in_use.insert(id);
    return id;
}

void forget_msg_id(int msg_id) {
    std::lock_guard<std::mutex> lock(msg_id_mutex());
    msg_ids_in_use().erase(msg_id);
}

// How often LK_init chooses the transport again when the instance found its
// meeting place taken by another user right after the choice looked at it.
constexpr int kTransportChoices = 3;

// Makes the instance, which takes the lock, and the watcher of the transport
// app_handle's launches meet in. A squat that appeared between the choice
// and the lock is seen by the next choice, as by every later launch.
void take_place_in_meeting(const char* app_handle) {
    for (int choice = 1;; ++choice) {
        const Transport& transport = choose_transport(app_handle);
        std::unique_ptr<AppInstance> instance = transport.make_instance();
        instance->init(app_handle);
        if (instance->meeting_place_taken() && choice < kTransportChoices) {
            instance->release();
            continue;
        }
        if (!ipc_watcher) ipc_watcher = transport.make_watcher(app_handle);
        app_instance = std::move(instance);
        return;
    }
}

// What LK_init does up to the decision to quit, which it returns: true for a
// secondary told to quit at once.
bool start_and_tell_whether_to_quit(const char* app_handle, bool quit_immediate) {
    // The watcher exists in every instance (a secondary sends through it),
    // but its threads start only once the lock says this is the primary, so
    // a secondary never creates, owns or removes the queue.
    lk_platform::remember_init_process();
    if (!app_instance) take_place_in_meeting(app_handle);

    if (LK_is_primary_instance()) {
        ipc_watcher->start();
        register_launch_request();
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
class RunningDispatches {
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

// Never destroyed: a callback may end the process with exit() while its
// dispatch call still holds a watcher.
RunningDispatches& running_dispatches() {
    static auto* calls = new RunningDispatches;
    return *calls;
}

class DispatchCallScope {
public:
    DispatchCallScope() : watcher_(running_dispatches().enter()) {}
    ~DispatchCallScope() {
        if (watcher_) running_dispatches().leave();
    }
    DispatchCallScope(const DispatchCallScope&) = delete;
    DispatchCallScope& operator=(const DispatchCallScope&) = delete;
    IPCWatcher* watcher() const { return watcher_; }

private:
    IPCWatcher* watcher_;
};

// The order matters while a callback runs: the queue goes first, so no
// request lands in a queue that nobody will read; then the lock, which lets
// the next launch become primary with a queue of its own. Only then may a
// release wait for the callback and the threads.
void give_up_queue_and_lock() {
    if (ipc_watcher) ipc_watcher->stop_receiving();
    if (app_instance) {
        app_instance->release();
        app_instance.reset();
    }
}

void release_in_order() {
    // A secondary ends its launch feedback: it will show no window.
    if (app_instance && !app_instance->IsFirstInstance()) lk_platform::end_launch_feedback();
    give_up_queue_and_lock();
    if (ipc_watcher) {
        ipc_watcher->stop();
        running_dispatches().retire_watcher();
    }
}

// exit() called in a callback: the same order, but the dispatcher thread
// holds the watcher's lock and cannot join itself.
void release_on_dispatcher_thread() {
    give_up_queue_and_lock();
    ipc_watcher->abandon_threads();
    keep_unjoined(std::move(ipc_watcher));
}

// In a forked child: the lock file and the queue are the parent's, and the
// copied threads do not exist here. The child only closes its copy of the
// lock descriptor (which leaves the parent's lock in place) and leaves the
// copied watcher alone.
void release_inherited_copies() {
    if (app_instance) {
        app_instance->is_primary = false;
        app_instance->release();
        app_instance.reset();
    }
    if (ipc_watcher) keep_unjoined(std::move(ipc_watcher));
}

void release_instance() {
    // Waiting sends of other threads end (with -1) and leave before the
    // watcher they send through goes.
    const lk_reply::WaitingSendsClosed no_waiting_sends;
    if (!in_init_process()) {
        // The secondaries waiting for answers wait for the parent's.
        release_inherited_copies();
        is_initialized = false;
        return;
    }
    if (ipc_watcher && ipc_watcher->on_dispatcher_thread()) {
        release_on_dispatcher_thread();
    } else {
        release_in_order();
    }
    // Once nothing dispatches any more: requests discarded unhandled and
    // answers deferred to tickets will never come.
    lk_reply::abandon_pending_replies();
    lk_launch::abandon_open_launches();
    is_initialized = false;
}

// How long the exit handler waits for the callbacks still running.
constexpr std::chrono::seconds kExitWaitForCallbacks{2};

// At exit the main thread may be the very thread a running callback waits
// for (one that hands work to the main loop and waits for it): waiting for
// that callback would never end. The queue and the lock go at once, as they
// never wait for a callback; the watcher stops on a thread of its own, and
// the exit handler waits for that at most kExitWaitForCallbacks. A callback
// still running then is left to the end of the process, and no other starts.
void release_primary_at_exit() {
    IPCWatcher* const watcher = ipc_watcher.get();
    // As from a callback: nothing joins the threads, since the dispatcher may
    // never come back, and the watcher is kept for a callback left running.
    // stop() below still waits, under the watcher's lock, for the callbacks
    // running.
    release_on_dispatcher_thread();
    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread([watcher, stopped = std::move(stopped)]() mutable {
        watcher->stop();
        stopped.set_value();
    }).detach();
    done.wait_for(kExitWaitForCallbacks);
    lk_reply::abandon_pending_replies();
    lk_launch::abandon_open_launches();
    is_initialized = false;
}

// Registered by the first LK_init, so it runs before the destructors of
// every global built before that call: a primary that returns from main
// without LK_release must not run callbacks on globals already destroyed.
void release_at_exit() {
    const bool primary_with_threads = in_init_process() && ipc_watcher && app_instance &&
                                      app_instance->IsFirstInstance() &&
                                      !ipc_watcher->on_dispatcher_thread();
    if (primary_with_threads) {
        release_primary_at_exit();
    } else {
        release_instance();
    }
}

void register_release_at_exit_once() {
    static const bool registered = (lk_platform::call_at_exit(release_at_exit), true);
    (void)registered;
}

// The caller's copy of an answer text, one code point per element.
wchar_t* wide_copy_of_answer(const std::string& utf8) {
    std::wstring wide;
    if (lk_utf8::decode(utf8, wide) != lk_utf8::Step::ok) return nullptr;
    auto out = std::make_unique<wchar_t[]>(wide.size() + 1);
    std::memcpy(out.get(), wide.data(), wide.size() * sizeof(wchar_t));
    out[wide.size()] = L'\0';
    return out.release();
}

// How long LK_focus_window waits to learn whether the primary presented
// itself, before it raises the window by its title anyway.
constexpr int kFocusActivationWaitMs = 1000;

}  // namespace

void abandon_front_state_at_process_end() {
    (void)app_instance.release();
    (void)ipc_watcher.release();
    is_initialized = false;
}

extern "C" {

void LK_init(const char* app_handle, AppOnQuitCallback on_quit_callback, bool quit_immediate) {
    if (is_initialized && ipc_watcher && app_instance) return;
    if (app_handle == nullptr) return;
    register_release_at_exit_once();

    if (!start_and_tell_whether_to_quit(app_handle, quit_immediate)) return;
    if (on_quit_callback != nullptr) on_quit_callback();
    release_instance();
    std::exit(0);
}

void LK_release(void) { release_instance(); }

bool LK_is_loaded(void) { return is_initialized && ipc_watcher && app_instance; }

bool LK_is_primary_instance(void) {
    return app_instance && app_instance->IsFirstInstance() && in_init_process();
}

void LK_create_IPCMsg(IPCMsg* msg_obj, const char* msg_handle, IPCMsgCallback callback) {
    if (msg_obj == nullptr || msg_handle == nullptr || callback == nullptr) return;
    msg_obj->msg_id = draw_unused_msg_id();
    msg_obj->msg_handle = msg_handle;
    msg_obj->callback = callback;
}

void LK_register_msg(IPCMsg* msg_obj) {
    if (ipc_watcher && msg_obj) ipc_watcher->RegisterIPCMsg(*msg_obj);
}

void LK_unregister_msg(int msg_id) {
    if (ipc_watcher) ipc_watcher->UnregisterIPCMsg(msg_id);
    forget_msg_id(msg_id);
}

void LK_send_msg_request(IPCMsgData* request) {
    if (LK_is_primary_instance()) return;  // a primary never sends to itself
    if (!ipc_watcher || !request) return;
    // The call cannot return an error; a request lost without a word would
    // leave the user wondering why nothing happened.
    const std::string failure = ipc_watcher->send_and_report(*request);
    if (!failure.empty()) report_undelivered(*request, failure);
}

int LK_send_msg_request_wait(IPCMsgData* request, int timeout_ms, wchar_t** reply) {
    if (reply != nullptr) *reply = nullptr;
    const lk_reply::Deadline deadline = lk_reply::deadline_after(timeout_ms);
    const lk_reply::WaitingSend waiting;
    if (!waiting.admitted()) return -1;  // a release is under way
    if (LK_is_primary_instance() || !ipc_watcher || !app_instance || request == nullptr) return -1;
    const lk_reply::Answer answer = ipc_watcher->SendMsgAndWait(*request, deadline);
    if (answer.outcome == 1 && answer.text && reply != nullptr) *reply = wide_copy_of_answer(*answer.text);
    return answer.outcome;
}

void LK_free_reply(wchar_t* reply) { delete[] reply; }

void LK_reply(const wchar_t* text) { lk_reply::reply_in_current_scope(text); }

long LK_defer_reply(void) { return lk_reply::defer_current_reply(); }

void LK_reply_to(long ticket, const wchar_t* text) { lk_reply::reply_to_ticket(ticket, text); }

int LK_get_process_id(void) { return app_instance ? app_instance->get_process_id() : -1; }

int LK_get_dispatch_fd(void) {
    if (!LK_is_loaded() || !LK_is_primary_instance()) return -1;
    return ipc_watcher->switch_to_loop_dispatch().fd;
}

void* LK_get_dispatch_event(void) {
    if (!LK_is_loaded() || !LK_is_primary_instance()) return nullptr;
    return ipc_watcher->switch_to_loop_dispatch().event;
}

int LK_dispatch_pending(void) {
    if (!LK_is_primary_instance()) return 0;
    const DispatchCallScope call;
    return call.watcher() ? call.watcher()->dispatch_pending() : 0;
}

void LK_focus_window(const wchar_t* window_name) {
    if (!app_instance || !window_name) return;
    // The primary goes first: on some desktops only it can raise itself.
    if (!LK_is_primary_instance() && ipc_watcher) {
        lk_present::ask_primary(*ipc_watcher, lk_reply::deadline_after(kFocusActivationWaitMs), false);
    }
    app_instance->FocusWindow(window_name);
}

int LK_activate_primary(int timeout_ms) {
    // Also in the on-quit callback, inside LK_init.
    if (!app_instance || !ipc_watcher || LK_is_primary_instance()) return -1;
    return lk_present::ask_primary(*ipc_watcher, lk_reply::deadline_after(timeout_ms), true);
}

}  // extern "C"
