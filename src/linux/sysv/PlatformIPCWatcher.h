// Internal to Lonekeep, not API: the System V message-queue transport. One
// queue per application name; the primary's receiver owns it.
#pragma once

#include <sys/msg.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "IPCWatcher.h"
#include "QueueSocket.h"
#include "Record.h"
#include "UniqueFd.h"

// The queue's own constants; the record's layout and limits are Record.h's.
constexpr key_t kIpcKeyBase = 0x12340000;
constexpr size_t kReceiveSize = kMaxRecordSize;  // data_size + payload
constexpr long kRequestType = 1;

class ReceiverFuzzAccess;

// The System V record that carries one payload.
struct IPCQueueMessage {
    long mtype;
    uint32_t data_size;
    char data[kMaxPayloadSize];
};

class UnixIPCWatcher : public IPCWatcher {
public:
    explicit UnixIPCWatcher(const char* name);
    ~UnixIPCWatcher() override;

    void process_messages() override;

    // 0x12340000 + the low 16 bits of a 31-multiplier hash of the name's
    // bytes read as signed chars. Throws std::invalid_argument for null.
    static key_t generate_ipc_key(const char* name);

    // Whether a queue is one this user may trust with requests: created and
    // owned by this effective user, with no rights for group or others.
    static bool is_private_to_this_user(const msqid_ds& ds);

    std::atomic<int> msg_queue_id{-1};
    key_t ipc_key = -1;
    std::atomic<bool> owns_queue{false};

protected:
    // Removes the queue this receiver owns, which ends a receive blocked on
    // it, and ends every pause of the receiver.
    void wake_receiver() override;

private:
    // The fuzz harness hands the receiver raw records without a queue.
    friend class ReceiverFuzzAccess;

    // Creates the queue, takes over one whose receiver has ended, or else
    // opens the side queue. False when no queue can be had at all.
    bool acquire_queue();
    // A side queue of this name whose receiver ended: what waits there is
    // run, and it is removed.
    void reclaim_side_queue_left_behind();
    // Blocks until a record comes to the side queue, or it is removed.
    void receive_from_side_queue(IPCQueueMessage& record);
    void receive_one(IPCQueueMessage& record);
    void handle_receive_error(int error, IPCQueueMessage& record);
    void discard_oversized_record(IPCQueueMessage& record);
    // A record from the side queue is never forwarded again: one marked for
    // another name there is dropped.
    void handle_record(const IPCQueueMessage& record, size_t received, bool from_side_queue = false);
    // Hands a record marked for another name sharing the key to that name's
    // side queue; dropped when no primary of that name listens there.
    void forward_to_side_queue(const IPCQueueMessage& record, size_t received, uint32_t hash);
    // The side queue, while another name's primary owns the key. Opening it
    // is idempotent; closing runs what waits in it, then removes it.
    void open_side_queue();
    void drain_side_queue();
    void close_side_queue();
    void remove_owned_queue();
    void forget_removed_queue();
    // Waits for the duration or until stop() wakes the receiver; returns
    // whether the receiver should go on.
    bool pause_receiver(std::chrono::milliseconds duration);
    // Where a request of this process reaches the primary: its queue when
    // this process shares the primary's System V IPC, else a connection to
    // the socket the primary offers beside it. Looked for while the primary
    // may be starting, never past deadline; neither when none appears.
    struct Target {
        int queue = -1;
        UniqueFd connection;
    };
    Target find_target(const lk_reply::Deadline& deadline) const;
    std::string no_target_reason() const;
    // A request's way to the primary (the core's send path takes it from
    // here): the queue, or the socket beside it. Or why there is none.
    class QueueLink;
    lk_core::Outcome<std::unique_ptr<lk_send::PrimaryLink>> open_link(const lk_reply::Deadline& deadline,
                                                                      lk_send::Awaits awaits) const;
    // The attempts on a full queue of a request, and of the records the
    // receiver forwards as they came: empty once size bytes of record are
    // queued, else why not.
    static std::string send_attempts(int queue, const IPCQueueMessage& record, size_t size,
                                     const lk_reply::Deadline& deadline);
    bool primary_holds_lock() const;

    // The name's lock file, where a waiting send learns whether the primary
    // lives (app_name may not outlive the constructor's caller).
    std::string lock_path_;
    // The socket a primary offers beside its queue (QueueSocket.h); its
    // path, where a secondary looks when it cannot reach the queue.
    std::string queue_socket_path_;
    std::unique_ptr<QueueSocket> queue_socket_;

    // Guards msg_queue_id and owns_queue against stop() removing the queue
    // while the receiver creates, takes over or forgets one; with
    // receiver_wake it also lets stop() cut the receiver's pauses short.
    std::mutex queue_mutex;
    std::condition_variable receiver_wake;
    // The hash of the whole name: the mark of every record sent from here,
    // and the one a received record must carry (or none, from older builds).
    uint32_t name_hash_ = 0;
    // Set and removed under queue_mutex (stop() removes it too); only the
    // receiver reads records from it.
    std::atomic<int> side_queue_id_{-1};
};
