#include "IPCWatcher.h"

#include <stdexcept>
#include <utility>

#include "PendingReplies.h"
#include "utils.h"

namespace {

// How long after start a request may wait for its handle to be registered.
constexpr auto kRegistrationGrace = std::chrono::seconds(1);

}  // namespace

IPCWatcher::IPCWatcher(const char* name) : app_name(name) {}

IPCWatcher::~IPCWatcher() { stop(); }

lk_reply::Answer IPCWatcher::SendMsgAndWait(const IPCMsgData&, const lk_reply::Deadline&, pid_t) {
    return lk_reply::Answer{};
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
    }
    queue_cv.notify_all();
    wake_receiver();
    if (receiver_thread.joinable()) receiver_thread.join();
    if (dispatcher_thread.joinable()) dispatcher_thread.join();

    std::lock_guard<std::mutex> lock(watcher_mutex);
    registered_msgs.clear();
    discard_queued_requests();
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

void IPCWatcher::send_request(IPCMsgData& request) {
    std::lock_guard<std::mutex> lock(watcher_mutex);
    request_queue.push_back(request);
    queue_cv.notify_one();
}

void IPCWatcher::WatchProcess() {
    while (is_dispatching) {
        std::unique_lock<std::mutex> lock(watcher_mutex);
        const auto has_work = [this] { return !request_queue.empty() || !is_dispatching; };
        if (unclaimed_requests_.empty()) {
            queue_cv.wait(lock, has_work);
        } else {
            // Wake at the deadline to drop what nobody claimed.
            queue_cv.wait_until(lock, claim_deadline_, has_work);
        }
        if (!is_dispatching) return;
        dispatch_queued_requests();
    }
}

void IPCWatcher::dispatch_queued_requests() {
    const bool may_wait = std::chrono::steady_clock::now() < claim_deadline_;
    if (!may_wait) {
        for (IPCMsgData& request : unclaimed_requests_) {
            lk_reply::reply_unhandled(request);
            free_ipc_msg_data(request);
        }
        unclaimed_requests_.clear();
    }
    while (!request_queue.empty()) {
        IPCMsgData& request = request_queue.front();
        const auto entry = registered_msgs.find(request.msg_handle);
        if (entry != registered_msgs.end()) {
            const lk_reply::ReplyScope answer(request);
            entry->second.callback(&request);
        } else if (may_wait) {
            unclaimed_requests_.push_back(request);
            request_queue.pop_front();
            continue;
        } else {
            lk_reply::reply_unhandled(request);
        }
        free_ipc_msg_data(request);
        request_queue.pop_front();
    }
}

// A registration may claim waiting requests: they go back ahead of every
// request that came after them, in their order.
void IPCWatcher::requeue_unclaimed_requests() {
    if (unclaimed_requests_.empty()) return;
    request_queue.insert(request_queue.begin(), unclaimed_requests_.begin(), unclaimed_requests_.end());
    unclaimed_requests_.clear();
    queue_cv.notify_one();
}

void IPCWatcher::discard_queued_requests() {
    for (IPCMsgData& request : unclaimed_requests_) free_ipc_msg_data(request);
    unclaimed_requests_.clear();
    for (IPCMsgData& request : request_queue) free_ipc_msg_data(request);
    request_queue.clear();
}
