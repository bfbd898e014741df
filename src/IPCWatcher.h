// Internal to Lonekeep, not API: the transport-independent half of messaging.
// It keeps the registry of named messages, the queue of received requests and
// the two threads (dispatcher, receiver) of the primary instance.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "ReplyChannel.h"
#include "common.h"

class IPCWatcher {
public:
    explicit IPCWatcher(const char* name);
    IPCWatcher(const IPCWatcher&) = delete;
    IPCWatcher& operator=(const IPCWatcher&) = delete;

    // Virtual slot order is part of the design: SendMsg, process_messages,
    // then the destructor; later additions go after them.
    // Delivers one request to the primary instance's queue; never throws.
    virtual void SendMsg(IPCMsgData& msg) = 0;
    // The receiver loop: feeds send_request until is_receiving turns false.
    virtual void process_messages() = 0;
    virtual ~IPCWatcher();
    // Delivers one request marked as awaited and waits until deadline for
    // the primary's answer, for as long as the process primary_pid (0:
    // unknown) lives; never throws. A transport without answers fails.
    virtual lk_reply::Answer SendMsgAndWait(const IPCMsgData& msg, const lk_reply::Deadline& deadline,
                                            pid_t primary_pid);

    void start();
    void stop();
    void RegisterIPCMsg(IPCMsg& msg);
    void UnregisterIPCMsg(int msg_id);
    // Takes ownership of both texts of request.
    void send_request(IPCMsgData& request);
    void WatchProcess();

protected:
    // Called by stop() once the flags are cleared and before the receiver is
    // joined: a receiver that waits for records must be woken to see them.
    virtual void wake_receiver() {}

public:
    std::thread dispatcher_thread;
    std::thread receiver_thread;
    std::condition_variable queue_cv;
    std::mutex watcher_mutex;
    std::unordered_map<std::string, IPCMsg> registered_msgs;
    std::deque<IPCMsgData> request_queue;
    std::atomic<bool> is_receiving{false};
    std::atomic<bool> is_dispatching{false};
    const char* app_name;

protected:
    // Called by the transport's receiver once a request sent from now on will
    // be heard (or once it knows it cannot listen), so that start() returns
    // only then: a secondary started right after the primary's LK_init must
    // find the queue.
    void receiver_listening();

private:
    void dispatch_queued_requests();
    void requeue_unclaimed_requests();
    void discard_queued_requests();

    // An application can only register its handles once LK_init has made it
    // primary, and a secondary started at the same moment can get its
    // request in before that. Requests for handles not registered yet wait
    // here, oldest first, for a registration until claim_deadline_ (a short
    // while after start); then they are dropped like any unknown request.
    // Guarded by watcher_mutex.
    std::deque<IPCMsgData> unclaimed_requests_;
    std::chrono::steady_clock::time_point claim_deadline_;

    std::mutex listening_mutex_;
    std::condition_variable listening_cv_;
    bool listening_ = false;
};
