// Internal to Lonekeep, not API: the transport-independent half of messaging.
// It keeps the registry of named messages, the queue of received requests and
// the two threads (dispatcher, receiver) of the primary instance. In loop
// dispatch the application's own thread runs the callbacks instead of the
// dispatcher thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Answer.h"
#include "Conversation.h"
#include "DispatchSignal.h"
#include "HeldActivations.h"
#include "PendingReplies.h"
#include "PrimaryLink.h"
#include "Record.h"
#include "common.h"

class IPCWatcher {
public:
    explicit IPCWatcher(const char* name);
    IPCWatcher(const IPCWatcher&) = delete;
    IPCWatcher& operator=(const IPCWatcher&) = delete;

    // Virtual slot order is fixed: SendMsg, process_messages, then the
    // destructor. Other builds of the library and the tests rely on this
    // layout, so later additions go after them, and none of these moves.
    // Delivers one request to the primary instance's queue; never throws.
    // Silent by design (the caller cannot tell a lost request from a
    // delivered one): send_and_report without its answer. Transports
    // implement send_and_report, not this.
    virtual void SendMsg(IPCMsgData& msg);
    // The receiver loop: feeds send_request until is_receiving turns false.
    virtual void process_messages() = 0;
    virtual ~IPCWatcher();
    // The three sends go over the link to the primary that the transport
    // opens for each request (sends_through; PrimaryLink.h).
    // Delivers one request marked as awaited and waits until deadline for
    // the primary's answer, for as long as the primary lives: the link finds
    // out for itself when it ends. Never throws. A watcher without a link
    // fails (outcome -1).
    virtual lk_reply::Answer SendMsgAndWait(const IPCMsgData& msg, const lk_reply::Deadline& deadline);
    // SendMsg that tells: empty when the request was handed to the primary's
    // channel, else why not (no channel, not this user's, too large, stayed
    // full). For the command-line tool, whose exit status must say so. A
    // watcher without a link sends nothing and says so. Never throws.
    virtual std::string send_and_report(const IPCMsgData& msg);
    // Delivers one request marked as awaited and hands back the connection
    // its answer would come on, as a conversation (a forwarded launch), once
    // the primary holds it; its first message is not read yet. Empty when no
    // primary took the request by deadline or the watcher has no link.
    // Never throws.
    virtual std::unique_ptr<lk_launch::Conversation> open_conversation(const IPCMsgData& msg,
                                                                       const lk_reply::Deadline& deadline);

    void start();
    void stop();
    void RegisterIPCMsg(IPCMsg& msg);
    void UnregisterIPCMsg(int msg_id);
    // Queues a received request that nobody waits for. Takes ownership of
    // both texts of request.
    void send_request(IPCMsgData& request);
    // Queues a received request; route, when there is one, carries its
    // answer back to the secondary that waits for it. Takes ownership of
    // both texts of request. The receiver's way in.
    void send_request(IPCMsgData& request, std::unique_ptr<lk_reply::ReplyRoute> route);
    void WatchProcess();

    // The first step of a release: ends the receiver and removes the queue
    // at once, without waiting for a running callback, so that no request
    // goes into a queue this primary is about to give up.
    void stop_receiving();
    // Whether the caller runs on the dispatcher thread: inside a callback.
    bool on_dispatcher_thread() const;
    // Teardown from inside a callback (exit() called there): the dispatcher
    // holds watcher_mutex and cannot join itself, so this clears the flags
    // without the lock, removes the queue and detaches both threads. The
    // watcher must then be kept, never destroyed.
    void abandon_threads();

    // Loop dispatch. The first call ends the dispatcher thread once its
    // current callbacks have returned and leaves every request, those already
    // queued included, to dispatch_pending; it returns what an event loop
    // waits for while requests wait (the same on every call). Returns
    // neither when the watcher is not running, or on the dispatcher thread
    // itself.
    struct DispatchHandles {
        int fd = -1;            // a descriptor to poll (Linux)
        void* event = nullptr;  // an event HANDLE to wait for (Windows)
    };
    DispatchHandles switch_to_loop_dispatch();
    // In loop dispatch, runs on the calling thread the callbacks of the
    // requests queued when it was called, without holding watcher_mutex, so
    // they may register, unregister and stop. Returns how many ran; 0 in
    // thread dispatch.
    int dispatch_pending();
    // Inside a callback run by dispatch_pending: that call returns once the
    // callback has, and the requests after it stay queued for the next call.
    // For bindings whose callbacks may ask the program to end its loop
    // (Python's SystemExit and KeyboardInterrupt). Elsewhere it does nothing.
    static void end_dispatch_after_current_callback();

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
    // Set by the transport's constructor: how it opens its link to the
    // primary for one request. Until then the watcher has none.
    void sends_through(lk_send::LinkOpener open) { open_link_ = std::move(open); }

    // The way back to a sender that waits, made from its record's token
    // (which a transport whose connection carries the answer ignores).
    using RouteMaker = std::function<std::unique_ptr<lk_reply::ReplyRoute>(const lk_reply::ReplyToken&)>;
    // Every transport's one way from the bytes of one received record (from
    // its size field on) to a queued request. A record that is garbled, too
    // large, not UTF-8 or that cannot be queued (out of memory) is dropped
    // alone, and the receiver goes on with the next: false then.
    bool queue_record(const char* bytes, size_t size, const RouteMaker& make_route);

    // Called by the transport's receiver once a request sent from now on will
    // be heard (or once it knows it cannot listen), so that start() returns
    // only then: a secondary started right after the primary's LK_init must
    // find the queue.
    void receiver_listening();

private:
    // Every callback runs through here, in either mode.
    static void run_callback(IPCMsgCallback callback, IPCMsgData& request, lk_reply::RequestId id);
    // Takes the front of request_queue and its id, keeping the two in step.
    lk_reply::RequestId pop_front_request();
    void dispatch_queued_requests();
    void drop_unclaimed_requests_after_deadline();
    void update_dispatch_signal();
    void requeue_unclaimed_requests();
    void discard_queued_requests();

    // An application can only register its handles once LK_init has made it
    // primary, and a secondary started at the same moment can get its
    // request in before that. Requests for handles not registered yet wait
    // here, oldest first, for a registration until claim_deadline_ (a short
    // while after start); then they are dropped like any unknown request.
    // Guarded by watcher_mutex.
    struct Unclaimed {
        IPCMsgData request;
        lk_reply::RequestId id;
    };
    std::deque<Unclaimed> unclaimed_requests_;
    // The id of each request in request_queue, in the same order: the
    // answers bookkeeping knows a waited-for request by it. Guarded by
    // watcher_mutex.
    std::deque<lk_reply::RequestId> request_ids_;
    std::chrono::steady_clock::time_point claim_deadline_;

    // Present exactly in loop dispatch; guarded by watcher_mutex. Outside
    // dispatch_pending, readable exactly while request_queue is not empty,
    // and from claim_deadline_ on while unclaimed_requests_ is not.
    std::unique_ptr<DispatchSignal> dispatch_signal_;
    // Set by switch_to_loop_dispatch before it waits for watcher_mutex: the
    // dispatcher ends its batch after the current callback instead of
    // emptying a queue that a flood keeps filling.
    std::atomic<bool> loop_dispatch_requested_{false};
    // One dispatch_pending run at a time, callbacks included. A call waiting
    // for another thread's run wakes every so often, so that it can be
    // interrupted (a condition variable rather than a timed mutex, whose
    // timed lock ThreadSanitizer does not follow).
    bool take_dispatch_turn();
    void give_dispatch_turn_back();
    std::mutex dispatch_turn_mutex_;
    std::condition_variable dispatch_turn_free_;
    bool dispatch_turn_taken_ = false;
    // Marks that run (DispatchRun), during which the descriptor stays quiet.
    // Guarded by watcher_mutex.
    class DispatchRun;
    bool dispatch_running_ = false;
    // dispatch_signal_'s descriptor and event, for later calls that need no
    // lock.
    std::atomic<int> dispatch_fd_{-1};
    std::atomic<void*> dispatch_event_{nullptr};

    std::mutex listening_mutex_;
    std::condition_variable listening_cv_;
    bool listening_ = false;

    // Activation requests that wait behind a long callback get their answer
    // early; see HeldActivations.h.
    HeldActivations held_activations_;

    // What sends_through set; a link that never opens until then. Set
    // before any send and only read afterwards, from any thread.
    lk_send::LinkOpener open_link_;
};
