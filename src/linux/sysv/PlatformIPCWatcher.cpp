#include "PlatformIPCWatcher.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "PendingReplies.h"
#include "SharedKey.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocked receive wakes within microseconds of a send and costs nothing
// while the queue is empty; stop() ends it by removing the queue.
constexpr int kReceiveFlags = 0;
constexpr auto kBadRecordPause = 100ms;
constexpr auto kReceiveErrorPause = 250ms;
constexpr auto kQueueFullPause = 50ms;
constexpr int kSendAttempts = 3;
// A secondary can lose the lock to a primary whose receiver has not created
// the queue yet; it waits this long for the queue before it gives up.
constexpr auto kQueueAppearPause = 50ms;
constexpr int kQueueAppearAttempts = 20;
// How often a receiver that found the queue taken looks at it again, and how
// long records must wait unreceived before the queue counts as abandoned.
constexpr auto kWatchInterval = 200ms;
constexpr auto kAbandonedAfter = 1s;

// Sleeps for the whole duration even when signals interrupt the sleep.
// Only senders use it; the receiver's pauses must end when stop() comes.
void pause_for(std::chrono::nanoseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec request{static_cast<time_t>(seconds.count()),
                     static_cast<long>((duration - seconds).count())};
    timespec remaining{};
    while (::nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

struct PayloadGuard {
    SerializedIPCBuffer buffer;
    ~PayloadGuard() { free_serialized_ipc_buffer(buffer); }
};

bool queue_is_gone(int error) { return error == EIDRM || error == EINVAL; }

int open_target_queue(key_t key) {
    for (int attempt = 1;; ++attempt) {
        const int queue = ::msgget(key, 0);
        if (queue != -1 || errno != ENOENT || attempt == kQueueAppearAttempts) return queue;
        pause_for(kQueueAppearPause);
    }
}

// A pause of up to duration that ends at the deadline; false when the
// deadline has passed already.
bool pause_before(const lk_reply::Deadline& deadline, Clock::duration duration) {
    if (deadline) {
        const auto left = *deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        duration = std::min(duration, left);
    }
    pause_for(duration);
    return true;
}

// As open_target_queue, and never past the deadline of a waiting send.
int open_target_queue_until(key_t key, const lk_reply::Deadline& deadline) {
    for (int attempt = 1;; ++attempt) {
        const int queue = ::msgget(key, 0);
        if (queue != -1 || errno != ENOENT || attempt == kQueueAppearAttempts) return queue;
        if (!pause_before(deadline, kQueueAppearPause)) return -1;
    }
}

// As the plain send's attempts on a full queue, never past the deadline.
bool send_record_until(int queue, const IPCQueueMessage& record, size_t size, const lk_reply::Deadline& deadline) {
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        if (::msgsnd(queue, &record, size, IPC_NOWAIT) == 0) return true;
        if (errno != EAGAIN || attempt == kSendAttempts) return false;
        if (!pause_before(deadline, kQueueFullPause)) return false;
    }
    return false;
}

// The primary removes its queue when it releases; records still in it,
// the waiting one among them, go with it.
bool queue_was_removed(int queue) {
    msqid_ds ds{};
    return ::msgctl(queue, IPC_STAT, &ds) == -1 && queue_is_gone(errno);
}

}  // namespace

// Decides when a queue that another receiver created has been left behind:
// records keep waiting while nobody receives for kAbandonedAfter. A live
// receiver drains its queue within a poll, which resets the watch.
class AbandonedQueueWatch {
public:
    bool looks_abandoned(const msqid_ds& ds) {
        if (!UnixIPCWatcher::is_private_to_this_user(ds) || ds.msg_qnum == 0) {
            stalled_ = false;
            return false;
        }
        const auto now = Clock::now();
        if (!stalled_ || ds.msg_rtime != last_receive_) {
            stalled_ = true;
            last_receive_ = ds.msg_rtime;
            since_ = now;
            return false;
        }
        return now - since_ >= kAbandonedAfter;
    }

private:
    bool stalled_ = false;
    time_t last_receive_ = 0;
    Clock::time_point since_;
};

UnixIPCWatcher::UnixIPCWatcher(const char* name) : IPCWatcher(name) {
    try {
        ipc_key = generate_ipc_key(app_name);
        name_hash_ = lk_shared_key::name_hash(app_name);
    } catch (const std::exception&) {
        ipc_key = -1;
    }
}

UnixIPCWatcher::~UnixIPCWatcher() {
    stop();
    remove_owned_queue();
}

// The key is predictable, so any local user could create the queue first.
// The creator of a queue can hand its ownership to anyone and still read it,
// so both creator and owner must be this user.
bool UnixIPCWatcher::is_private_to_this_user(const msqid_ds& ds) {
    const uid_t me = ::geteuid();
    return ds.msg_perm.uid == me && ds.msg_perm.cuid == me && (ds.msg_perm.mode & 0077) == 0;
}

key_t UnixIPCWatcher::generate_ipc_key(const char* name) {
    if (name == nullptr) throw std::invalid_argument("generate_ipc_key: name is null");
    uint32_t hash = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        // Bytes count as signed chars: names outside ASCII must give the
        // same key in every build of the library.
        hash = hash * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
    }
    return kIpcKeyBase + static_cast<key_t>(hash & 0xFFFF);
}

void UnixIPCWatcher::process_messages() {
    if (ipc_key == -1) return;
    std::unique_ptr<IPCQueueMessage> record(new (std::nothrow) IPCQueueMessage);
    if (!record) return;

    AbandonedQueueWatch watch;
    while (is_receiving) {
        if (owns_queue) {
            receive_one(*record);
        } else if (!acquire_queue(watch)) {
            break;
        }
    }
    remove_owned_queue();
}

bool UnixIPCWatcher::acquire_queue(AbandonedQueueWatch& watch) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // Looked at under the lock that stop() takes to remove the queue: a
        // queue created after that would outlive the receiver.
        if (!is_receiving) return true;
        const int created = ::msgget(ipc_key, IPC_CREAT | IPC_EXCL | 0600);
        if (created != -1) {
            msg_queue_id = created;
            owns_queue = true;
        } else if (errno == EEXIST) {
            msg_queue_id = ::msgget(ipc_key, 0);
        } else {
            return false;
        }
    }
    // Somebody else's queue stands under the key: a live primary of a name
    // with the same key, another user's queue, or one left by a primary that
    // was killed. Meanwhile this name's records come forwarded to the side
    // queue, open before anyone can send (LK_init waits for listening).
    if (!owns_queue) open_side_queue();
    receiver_listening();
    if (owns_queue) {
        close_side_queue();
        return true;
    }

    // Look again later; take it over only once it is abandoned.
    drain_side_queue();
    if (!pause_receiver(kWatchInterval)) return true;
    drain_side_queue();
    msqid_ds ds{};
    const int queue = msg_queue_id;
    if (queue == -1 || ::msgctl(queue, IPC_STAT, &ds) != 0) return true;
    if (!watch.looks_abandoned(ds)) return true;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (!is_receiving) return true;
        owns_queue = true;
    }
    close_side_queue();
    return true;
}

void UnixIPCWatcher::open_side_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (side_queue_id_ != -1 || !is_receiving) return;
    const key_t key = lk_shared_key::side_queue_key(ipc_key, name_hash_);
    // One left by a killed primary of this name is taken as it is, records
    // and all; one that is not private to this user is not listened to.
    const int queue = ::msgget(key, IPC_CREAT | 0600);
    msqid_ds ds{};
    if (queue != -1 && ::msgctl(queue, IPC_STAT, &ds) == 0 && is_private_to_this_user(ds)) side_queue_id_ = queue;
}

void UnixIPCWatcher::drain_side_queue() {
    const int queue = side_queue_id_;
    if (queue == -1) return;
    std::unique_ptr<IPCQueueMessage> record(new (std::nothrow) IPCQueueMessage);
    if (!record) return;
    while (is_receiving) {
        const ssize_t received = ::msgrcv(queue, record.get(), kReceiveSize, kRequestType, IPC_NOWAIT | MSG_NOERROR);
        if (received == -1) return;
        try {
            handle_record(*record, static_cast<size_t>(received), true);
        } catch (const std::exception&) {
        }
    }
}

void UnixIPCWatcher::close_side_queue() {
    if (side_queue_id_ == -1) return;
    drain_side_queue();
    std::lock_guard<std::mutex> lock(queue_mutex);
    ::msgctl(side_queue_id_, IPC_RMID, nullptr);
    side_queue_id_ = -1;
}

void UnixIPCWatcher::receive_one(IPCQueueMessage& record) {
    const ssize_t received =
        ::msgrcv(msg_queue_id, &record, kReceiveSize, kRequestType, kReceiveFlags);
    if (received == -1) {
        handle_receive_error(errno, record);
        return;
    }
    try {
        handle_record(record, static_cast<size_t>(received));
    } catch (const std::exception&) {
        pause_receiver(kBadRecordPause);
    }
}

void UnixIPCWatcher::handle_receive_error(int error, IPCQueueMessage& record) {
    if (error == EINTR) return;  // a signal meant for the application
    if (error == E2BIG) {
        discard_oversized_record(record);
    } else if (queue_is_gone(error)) {
        // Removed by stop(), which also cleared is_receiving, or from
        // outside: then the loop creates it anew rather than wait on a dead id.
        forget_removed_queue();
    } else {
        pause_receiver(kReceiveErrorPause);
    }
}

// A record longer than any request stays at the head of the queue and
// would block every later one. Take it out truncated and drop it unread.
void UnixIPCWatcher::discard_oversized_record(IPCQueueMessage& record) {
    ::msgrcv(msg_queue_id, &record, kReceiveSize, kRequestType, IPC_NOWAIT | MSG_NOERROR);
}

void UnixIPCWatcher::handle_record(const IPCQueueMessage& record, size_t received, bool from_side_queue) {
    if (received < 4) return;
    const bool awaited = (record.data_size & kAwaitsAnswerFlag) != 0;
    const size_t payload_size = record.data_size & ~kAwaitsAnswerFlag;
    const size_t token_size = awaited ? lk_reply::kTokenSize : 0;
    if (payload_size == 0 || payload_size + token_size > kMaxPayloadSize ||
        received != 4 + payload_size + token_size) {
        return;
    }
    const std::optional<uint32_t> mark = lk_shared_key::mark_of(record.data, payload_size);
    if (mark && *mark != name_hash_) {
        if (!from_side_queue) forward_to_side_queue(record, received, *mark);
        return;
    }

    IPCMsgData request = deserialize_from_ipc(record.data, payload_size);
    if (request.msg_handle == nullptr) {
        free_ipc_msg_data(request);
        return;
    }
    try {
        if (awaited) {
            lk_reply::ReplyToken token;
            std::memcpy(token.data(), record.data + payload_size, token.size());
            lk_reply::expect_reply(request, token);
        } else {
            lk_reply::expect_no_reply(request);
        }
        send_request(request);
    } catch (...) {
        lk_reply::expect_no_reply(request);
        free_ipc_msg_data(request);
        throw;
    }
}

void UnixIPCWatcher::forward_to_side_queue(const IPCQueueMessage& record, size_t received, uint32_t hash) {
    // That name's primary may be starting: its side queue appears before its
    // LK_init returns.
    const int queue = open_target_queue(lk_shared_key::side_queue_key(ipc_key, hash));
    msqid_ds ds{};
    if (queue == -1 || ::msgctl(queue, IPC_STAT, &ds) != 0 || !is_private_to_this_user(ds)) return;
    send_record_until(queue, record, received, std::nullopt);
}

size_t UnixIPCWatcher::mark_payload(IPCQueueMessage& record, size_t size, size_t capacity) const {
    return lk_shared_key::append_mark(record.data, size, capacity, name_hash_);
}

// A receive blocked on the queue cannot see is_receiving turn false.
// Removing the queue wakes it (EIDRM) whatever the queue holds, even when it
// is too full for any wake-up record, and it is what the receiver would do
// on its way out anyway.
void UnixIPCWatcher::wake_receiver() {
    remove_owned_queue();
    receiver_wake.notify_all();
}

void UnixIPCWatcher::remove_owned_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (msg_queue_id != -1 && owns_queue) ::msgctl(msg_queue_id, IPC_RMID, nullptr);
    msg_queue_id = -1;
    owns_queue = false;
    if (side_queue_id_ != -1) ::msgctl(side_queue_id_, IPC_RMID, nullptr);
    side_queue_id_ = -1;
}

void UnixIPCWatcher::forget_removed_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    msg_queue_id = -1;
    owns_queue = false;
}

bool UnixIPCWatcher::pause_receiver(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(queue_mutex);
    return !receiver_wake.wait_for(lock, duration, [this] { return !is_receiving; });
}

void UnixIPCWatcher::SendMsg(IPCMsgData& msg) {
    // Sending is silent by design: the caller cannot tell a lost request
    // from a delivered one.
    send_and_report(msg);
}

std::string UnixIPCWatcher::send_and_report(const IPCMsgData& msg) {
    if (ipc_key == -1) return "no queue key for this name";
    try {
        return send_to_queue(msg);
    } catch (const std::exception& error) {
        return error.what();
    }
}

std::string UnixIPCWatcher::send_to_queue(const IPCMsgData& msg) {
    const int queue = open_target_queue(ipc_key);
    if (queue == -1) return "the primary instance has no request queue";
    msqid_ds ds{};
    if (::msgctl(queue, IPC_STAT, &ds) != 0 || !is_private_to_this_user(ds)) {
        return "the request queue is not private to this user";
    }

    PayloadGuard payload{serialize_for_ipc(msg)};
    const size_t size = payload.buffer.size;
    if (size > kMaxPayloadSize) {
        return "the request is larger than " + std::to_string(kMaxPayloadSize) + " bytes";
    }

    std::unique_ptr<IPCQueueMessage> record(new (std::nothrow) IPCQueueMessage);
    if (!record) throw std::runtime_error("Failed to allocate message buffer");
    record->mtype = kRequestType;
    std::memcpy(record->data, payload.buffer.data, size);
    const size_t marked = mark_payload(*record, size, kMaxPayloadSize);
    record->data_size = static_cast<uint32_t>(marked);

    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        if (::msgsnd(queue, record.get(), 4 + marked, IPC_NOWAIT) == 0) return "";
        if (errno != EAGAIN) return std::string("the queue refused the request: ") + std::strerror(errno);
        pause_for(kQueueFullPause);
    }
    return "the request queue stayed full";
}

lk_reply::Answer UnixIPCWatcher::SendMsgAndWait(const IPCMsgData& msg, const lk_reply::Deadline& deadline,
                                                pid_t primary_pid) {
    if (ipc_key == -1) return lk_reply::Answer{};
    try {
        return send_and_wait(msg, deadline, primary_pid);
    } catch (const std::exception&) {
        // As for a plain send; the caller learns only that no answer came.
        return lk_reply::Answer{};
    }
}

lk_reply::Answer UnixIPCWatcher::send_and_wait(const IPCMsgData& msg, const lk_reply::Deadline& deadline,
                                               pid_t primary_pid) {
    PayloadGuard payload{serialize_for_ipc(msg)};
    const size_t size = payload.buffer.size;
    if (size > kMaxAwaitedPayloadSize) return lk_reply::Answer{};
    const int queue = open_target_queue_until(ipc_key, deadline);
    if (queue == -1) return lk_reply::Answer{};
    msqid_ds ds{};
    if (::msgctl(queue, IPC_STAT, &ds) != 0 || !is_private_to_this_user(ds)) return lk_reply::Answer{};

    // Listening before the request goes out: the answer may come at once.
    lk_reply::AnswerListener listener;
    std::unique_ptr<IPCQueueMessage> record(new IPCQueueMessage);
    record->mtype = kRequestType;
    std::memcpy(record->data, payload.buffer.data, size);
    const size_t marked = mark_payload(*record, size, kMaxAwaitedPayloadSize);
    record->data_size = kAwaitsAnswerFlag | static_cast<uint32_t>(marked);
    std::memcpy(record->data + marked, listener.token().data(), lk_reply::kTokenSize);
    if (!send_record_until(queue, *record, 4 + marked + lk_reply::kTokenSize, deadline)) {
        return lk_reply::Answer{};
    }
    return listener.wait(deadline, primary_pid, [queue] { return queue_was_removed(queue); });
}
