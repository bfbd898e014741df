#include "IPCWatcher.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Lonekeep.h"
#include "Platform.h"
#include "Presenting.h"
#include "WaitingSends.h"
#include "utils.h"

namespace {

// How long after start a request may wait for its handle to be registered.
constexpr auto kRegistrationGrace = std::chrono::seconds(1);
// How long an activation request waits behind other callbacks before its
// sender hears that it was taken: well above what a batch of ordinary
// callbacks takes, well below the second that LK_focus_window waits.
constexpr auto kActivationPatience = std::chrono::milliseconds(250);

bool is_activation(const IPCMsgData& request) {
    return request.msg_handle != nullptr && std::strcmp(request.msg_handle, LK_ACTIVATION_HANDLE) == 0;
}

// Texts from the wire may hold anything: keep the report on one line.
std::string printable(const char* text) {
    std::string out = text != nullptr ? text : "";
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

void report_callback_failure(const char* handle, const char* what) {
    std::fprintf(stderr, "Lonekeep: the callback for request '%s' threw: %s\n",
                 printable(handle).c_str(), printable(what).c_str());
}

// Set on the dispatcher thread: a callback there holds watcher_mutex, so
// whatever would lock it again must refuse instead of deadlocking.
thread_local bool t_on_dispatcher_thread = false;
// Set while this thread runs dispatch_pending.
thread_local bool t_in_dispatch_pending = false;
// Set by a callback that wants its dispatch_pending call to return.
thread_local bool t_end_dispatch_requested = false;

// A request taken out of the queue, released when it goes out of scope
// unless handed back with release(): a callback that throws leaks nothing.
class TakenRequest {
public:
    explicit TakenRequest(IPCMsgData request) : request_(request) {}
    ~TakenRequest() { free_ipc_msg_data(request_); }
    TakenRequest(const TakenRequest&) = delete;
    TakenRequest& operator=(const TakenRequest&) = delete;
    IPCMsgData& get() { return request_; }
    IPCMsgData release() {
        const IPCMsgData request = request_;
        request_ = IPCMsgData{nullptr, nullptr};
        return request;
    }

private:
    IPCMsgData request_;
};

}  // namespace

IPCWatcher::IPCWatcher(const char* name)
    : app_name(name),
      held_activations_(kActivationPatience),
      open_link_([](const lk_reply::Deadline&, lk_send::Awaits) {
          return lk_core::Failed{"this watcher has no way to send requests"};
      }) {}

IPCWatcher::~IPCWatcher() { stop(); }

lk_reply::Answer IPCWatcher::SendMsgAndWait(const IPCMsgData& msg, const lk_reply::Deadline& deadline) {
    return lk_send::send_awaiting_answer(open_link_, msg, deadline);
}

void IPCWatcher::SendMsg(IPCMsgData& msg) { send_and_report(msg); }

std::string IPCWatcher::send_and_report(const IPCMsgData& msg) { return lk_send::send_reporting(open_link_, msg); }

std::unique_ptr<lk_launch::Conversation> IPCWatcher::open_conversation(const IPCMsgData& msg,
                                                                       const lk_reply::Deadline& deadline) {
    return lk_send::send_opening_conversation(open_link_, msg, deadline);
}

void IPCWatcher::start() {
    if (!is_dispatching) {
        {
            std::lock_guard<std::mutex> lock(watcher_mutex);
            claim_deadline_ = std::chrono::steady_clock::now() + kRegistrationGrace;
        }
        is_dispatching = true;
        dispatcher_thread = std::thread(&IPCWatcher::WatchProcess, this);
    }
    if (!is_receiving) {
        is_receiving = true;
        {
            std::lock_guard<std::mutex> lock(listening_mutex_);
            listening_ = false;
        }
        receiver_thread = std::thread([this] {
            process_messages();
            receiver_listening();  // a receiver that ended early listens to nothing
        });
        std::unique_lock<std::mutex> lock(listening_mutex_);
        listening_cv_.wait(lock, [this] { return listening_; });
    }
}

void IPCWatcher::receiver_listening() {
    std::lock_guard<std::mutex> lock(listening_mutex_);
    listening_ = true;
    listening_cv_.notify_all();
}

void IPCWatcher::stop() {
    {
        // Cleared under the lock so a dispatcher that has just found the
        // queue empty cannot miss the wake-up below.
        std::lock_guard<std::mutex> lock(watcher_mutex);
        is_receiving = false;
        is_dispatching = false;
        dispatch_signal_.reset();  // ends loop dispatch and closes its descriptor
        loop_dispatch_requested_ = false;
        dispatch_fd_ = -1;
        dispatch_event_ = nullptr;
    }
    queue_cv.notify_all();
    wake_receiver();
    if (receiver_thread.joinable()) receiver_thread.join();
    if (dispatcher_thread.joinable()) dispatcher_thread.join();
    held_activations_.stop();

    std::lock_guard<std::mutex> lock(watcher_mutex);
    registered_msgs.clear();
    discard_queued_requests();
}

void IPCWatcher::stop_receiving() {
    is_receiving = false;
    wake_receiver();
}

bool IPCWatcher::on_dispatcher_thread() const { return t_on_dispatcher_thread; }

void IPCWatcher::abandon_threads() {
    is_dispatching = false;
    stop_receiving();
    if (receiver_thread.joinable()) receiver_thread.detach();
    if (dispatcher_thread.joinable()) dispatcher_thread.detach();
    held_activations_.abandon();
}

void IPCWatcher::RegisterIPCMsg(IPCMsg& msg) {
    std::lock_guard<std::mutex> lock(watcher_mutex);
    if (msg.msg_handle == nullptr) {
        throw std::logic_error("RegisterIPCMsg: msg_handle is null");
    }
    // A record without a callback could never be dispatched.
    if (msg.callback == nullptr) return;
    if (registered_msgs.emplace(std::string(msg.msg_handle), msg).second) requeue_unclaimed_requests();
}

void IPCWatcher::UnregisterIPCMsg(int msg_id) {
    std::lock_guard<std::mutex> lock(watcher_mutex);
    for (auto it = registered_msgs.begin(); it != registered_msgs.end(); ++it) {
        if (it->second.msg_id == msg_id) {
            registered_msgs.erase(it);
            return;
        }
    }
}

void IPCWatcher::send_request(IPCMsgData& request) { send_request(request, nullptr); }

void IPCWatcher::send_request(IPCMsgData& request, std::unique_ptr<lk_reply::ReplyRoute> route) {
    const lk_reply::RequestId id = lk_reply::expect_reply(std::move(route));
    if (is_activation(request)) held_activations_.watch(id);
    std::lock_guard<std::mutex> lock(watcher_mutex);
    request_queue.push_back(request);
    request_ids_.push_back(id);
    update_dispatch_signal();
    queue_cv.notify_one();
}

bool IPCWatcher::queue_record(const char* bytes, size_t size, const RouteMaker& make_route) {
    std::optional<lk_record::Decoded> decoded;
    try {
        decoded = lk_record::decode(bytes, size);
    } catch (const std::exception&) {
        return false;
    }
    if (!decoded) return false;
    try {
        std::unique_ptr<lk_reply::ReplyRoute> route;
        if (decoded->token) route = make_route(*decoded->token);
        send_request(decoded->request, std::move(route));
        return true;
    } catch (const std::exception&) {
        free_ipc_msg_data(decoded->request);
        return false;
    }
}

void IPCWatcher::WatchProcess() {
    t_on_dispatcher_thread = true;
    while (is_dispatching) {
        std::unique_lock<std::mutex> lock(watcher_mutex);
        const auto has_work = [this] {
            return !request_queue.empty() || !is_dispatching || dispatch_signal_ != nullptr;
        };
        if (unclaimed_requests_.empty()) {
            queue_cv.wait(lock, has_work);
        } else {
            // Wake at the deadline to drop what nobody claimed.
            queue_cv.wait_until(lock, claim_deadline_, has_work);
        }
        if (!is_dispatching || dispatch_signal_ != nullptr || loop_dispatch_requested_) return;
        dispatch_queued_requests();
    }
}

void IPCWatcher::drop_unclaimed_requests_after_deadline() {
    if (std::chrono::steady_clock::now() < claim_deadline_) return;
    for (Unclaimed& unclaimed : unclaimed_requests_) {
        lk_reply::reply_unhandled(unclaimed.id);
        free_ipc_msg_data(unclaimed.request);
    }
    unclaimed_requests_.clear();
}

lk_reply::RequestId IPCWatcher::pop_front_request() {
    request_queue.pop_front();
    // A request the tests put into request_queue directly has no id.
    if (request_ids_.empty()) return lk_reply::kNobodyWaits;
    const lk_reply::RequestId id = request_ids_.front();
    request_ids_.pop_front();
    held_activations_.taken(id);
    return id;
}

void IPCWatcher::dispatch_queued_requests() {
    const bool may_wait = std::chrono::steady_clock::now() < claim_deadline_;
    drop_unclaimed_requests_after_deadline();
    while (!request_queue.empty() && !loop_dispatch_requested_) {
        IPCMsgData request = request_queue.front();
        const lk_reply::RequestId id = request_ids_.empty() ? lk_reply::kNobodyWaits : request_ids_.front();
        const auto entry = registered_msgs.find(request.msg_handle);
        if (entry != registered_msgs.end()) {
            run_callback(entry->second.callback, request, id);
        } else if (may_wait) {
            unclaimed_requests_.push_back(Unclaimed{request, id});
            pop_front_request();
            continue;
        } else {
            lk_reply::reply_unhandled(id);
        }
        free_ipc_msg_data(request);
        pop_front_request();
    }
}

// An exception leaving a callback would end the process through
// std::terminate and leave the lock file and the queue behind. One line on
// stderr tells the developer; the next request is dispatched as usual.
// A secondary waiting for the answer gets it when the scope ends: "handled"
// after a normal return, "gone" when an exception left the callback. The
// launch an activation request came from ends after its callback either way.
void IPCWatcher::run_callback(IPCMsgCallback callback, IPCMsgData& request, lk_reply::RequestId id) {
    const std::string failure = lk_platform::call_catching_exceptions([&] {
        const lk_reply::ReplyScope answer(id);
        callback(&request);
    });
    if (!failure.empty()) report_callback_failure(request.msg_handle, failure.c_str());
    lk_present::after_request_handled(request);
}

// A registration may claim waiting requests: they go back ahead of every
// request that came after them, in their order.
void IPCWatcher::requeue_unclaimed_requests() {
    if (unclaimed_requests_.empty()) return;
    // Requests the tests put into request_queue directly have no id.
    request_ids_.resize(request_queue.size(), lk_reply::kNobodyWaits);
    for (auto it = unclaimed_requests_.rbegin(); it != unclaimed_requests_.rend(); ++it) {
        request_queue.push_front(it->request);
        request_ids_.push_front(it->id);
    }
    unclaimed_requests_.clear();
    update_dispatch_signal();
    queue_cv.notify_one();
}

void IPCWatcher::update_dispatch_signal() {
    if (!dispatch_signal_) return;
    const bool quiet = dispatch_running_;
    dispatch_signal_->set_ready(!quiet && !request_queue.empty());
    // Requests that wait for their handle get their "no handler" answer at
    // the end of the claim window, so the loop must wake then.
    dispatch_signal_->set_ready_at(!quiet && !unclaimed_requests_.empty()
                                       ? std::optional<DispatchSignal::TimePoint>(claim_deadline_)
                                       : std::nullopt);
}

IPCWatcher::DispatchHandles IPCWatcher::switch_to_loop_dispatch() {
    if (t_on_dispatcher_thread) return {};
    if (const DispatchHandles known{dispatch_fd_, dispatch_event_}; known.fd != -1 || known.event != nullptr) {
        return known;
    }
    // Opened before anything changes: if it fails, thread dispatch goes on.
    auto signal = std::make_unique<DispatchSignal>();
    // Taking the lock waits for the dispatcher's current callback: callbacks
    // already running on it finish before any runs in dispatch_pending.
    loop_dispatch_requested_ = true;
    std::unique_lock<std::mutex> lock(watcher_mutex);
    if (dispatch_signal_) return {dispatch_signal_->fd(), dispatch_signal_->event()};
    if (!is_dispatching) {
        loop_dispatch_requested_ = false;
        return {};
    }
    dispatch_signal_ = std::move(signal);
    dispatch_fd_ = dispatch_signal_->fd();
    dispatch_event_ = dispatch_signal_->event();
    update_dispatch_signal();
    std::thread dispatcher = std::move(dispatcher_thread);
    lock.unlock();
    queue_cv.notify_all();
    if (dispatcher.joinable()) dispatcher.join();
    return {dispatch_fd_, dispatch_event_};
}

// While dispatch_pending runs, the descriptor is quiet: a callback that runs
// a nested event loop (a modal dialog, Tk's update()) would otherwise find it
// readable, call LK_dispatch_pending, which runs nothing there, and spin.
// Once the run ends it is readable again if requests still wait; those that
// came during a callback are the next call's, in order.
class IPCWatcher::DispatchRun {
public:
    DispatchRun(IPCWatcher& watcher, std::unique_lock<std::mutex>& lock) : watcher_(watcher), lock_(lock) {
        t_in_dispatch_pending = true;
        t_end_dispatch_requested = false;
        watcher_.dispatch_running_ = true;
        watcher_.update_dispatch_signal();
    }
    ~DispatchRun() {
        if (!lock_.owns_lock()) lock_.lock();  // a thread cancelled in a callback
        watcher_.dispatch_running_ = false;
        watcher_.update_dispatch_signal();
        t_in_dispatch_pending = false;
        t_end_dispatch_requested = false;
    }
    DispatchRun(const DispatchRun&) = delete;
    DispatchRun& operator=(const DispatchRun&) = delete;

private:
    IPCWatcher& watcher_;
    std::unique_lock<std::mutex>& lock_;
};

bool IPCWatcher::take_dispatch_turn() {
    std::unique_lock<std::mutex> lock(dispatch_turn_mutex_);
    while (dispatch_turn_taken_) {
        dispatch_turn_free_.wait_for(lock, lk_reply::kWaitCheckInterval);
        if (dispatch_turn_taken_ && lk_reply::waiting_send_must_end()) return false;
    }
    dispatch_turn_taken_ = true;
    return true;
}

void IPCWatcher::give_dispatch_turn_back() {
    {
        const std::lock_guard<std::mutex> lock(dispatch_turn_mutex_);
        dispatch_turn_taken_ = false;
    }
    dispatch_turn_free_.notify_one();
}

int IPCWatcher::dispatch_pending() {
    // A callback that calls LK_dispatch_pending would run the next requests
    // inside itself, overlapping them.
    if (t_on_dispatcher_thread || t_in_dispatch_pending) return 0;
    // Two threads that dispatch at once take turns: callbacks never overlap.
    // One that waits for its turn ends, having run nothing, when its
    // InterruptCheck says so (Ctrl+C in Python) or a release is under way.
    if (!take_dispatch_turn()) return 0;
    struct TurnGivenBack {
        IPCWatcher& watcher;
        ~TurnGivenBack() { watcher.give_dispatch_turn_back(); }
    } turn{*this};
    std::unique_lock<std::mutex> lock(watcher_mutex);
    if (!dispatch_signal_) return 0;
    const DispatchRun run(*this, lock);
    const bool may_wait = std::chrono::steady_clock::now() < claim_deadline_;
    drop_unclaimed_requests_after_deadline();
    int ran = 0;
    // Only what waits now: requests arriving meanwhile are left for the next
    // call, so a flood of them cannot keep the caller's loop here.
    for (size_t left = request_queue.size(); left > 0 && dispatch_signal_ && !request_queue.empty(); --left) {
        TakenRequest request(request_queue.front());
        const lk_reply::RequestId id = pop_front_request();
        const auto entry = registered_msgs.find(request.get().msg_handle);
        if (entry == registered_msgs.end()) {
            if (may_wait) {
                unclaimed_requests_.push_back(Unclaimed{request.release(), id});
            } else {
                lk_reply::reply_unhandled(id);
            }
            continue;
        }
        const IPCMsgCallback callback = entry->second.callback;
        // Unlocked, so the callback may register, unregister or stop this
        // watcher (LK_release); the front keeps the watcher alive until this
        // call returns, and a stopped watcher ends the loop.
        lock.unlock();
        run_callback(callback, request.get(), id);
        ++ran;
        lock.lock();
        if (t_end_dispatch_requested) break;
    }
    return ran;
}

void IPCWatcher::end_dispatch_after_current_callback() {
    if (t_in_dispatch_pending) t_end_dispatch_requested = true;
}

void IPCWatcher::discard_queued_requests() {
    for (Unclaimed& unclaimed : unclaimed_requests_) free_ipc_msg_data(unclaimed.request);
    unclaimed_requests_.clear();
    for (IPCMsgData& request : request_queue) free_ipc_msg_data(request);
    request_queue.clear();
    request_ids_.clear();
}
