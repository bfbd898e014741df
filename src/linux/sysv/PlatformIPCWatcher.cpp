#include "PlatformIPCWatcher.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

#include "LinuxAppInstance.h"
#include "LockProbe.h"
#include "MeetingPlace.h"
#include "QueueLiveness.h"
#include "ReplyChannel.h"
#include "SeqpacketConversation.h"
#include "SharedKey.h"
#include "SocketChannel.h"
#include "utils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocked receive wakes within microseconds of a send and costs nothing
// while the queue is empty; stop() ends it by removing the queue.
constexpr int kReceiveFlags = 0;
constexpr auto kReceiveErrorPause = 250ms;
constexpr auto kQueueFullPause = 50ms;
constexpr int kSendAttempts = 3;
// A secondary can lose the lock to a primary whose receiver has not created
// the queue yet; it waits this long for the queue before it gives up.
constexpr auto kQueueAppearPause = 50ms;
constexpr int kQueueAppearAttempts = 20;
// A receiver with neither the queue nor a side queue of its own (another
// user's queue stands at both keys) looks at them again this often.
constexpr auto kNoQueuePause = 1s;

// Sleeps for the whole duration even when signals interrupt the sleep.
// Only senders use it; the receiver's pauses must end when stop() comes.
void pause_for(std::chrono::nanoseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec request{static_cast<time_t>(seconds.count()),
                     static_cast<long>((duration - seconds).count())};
    timespec remaining{};
    while (::nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

bool queue_is_gone(int error) { return error == EIDRM || error == EINVAL; }

// A pause of up to duration that ends at the deadline; false when the
// deadline has passed already.
bool pause_before(const lk_reply::Deadline& deadline, std::chrono::milliseconds duration) {
    if (deadline.expired()) return false;
    pause_for(deadline.remaining(duration));
    return true;
}

// One try, without waiting: a primary that has not bound it yet is looked
// for again with its queue.
UniqueFd connect_now(const std::string& path) {
    if (path.empty()) return UniqueFd();
    lk_core::Outcome<UniqueFd> connection = lk_socket::connect_to_primary(path, lk_reply::Clock::now());
    return connection ? std::move(*connection) : UniqueFd();
}

int open_target_queue(key_t key, const lk_reply::Deadline& deadline) {
    for (int attempt = 1;; ++attempt) {
        const int queue = ::msgget(key, 0);
        if (queue != -1 || errno != ENOENT || attempt == kQueueAppearAttempts) return queue;
        if (!pause_before(deadline, kQueueAppearPause)) return -1;
    }
}

// The primary removes its queue when it releases; records still in it,
// the waiting one among them, go with it.
bool queue_was_removed(int queue) {
    msqid_ds ds{};
    return ::msgctl(queue, IPC_STAT, &ds) == -1 && queue_is_gone(errno);
}

}  // namespace

UnixIPCWatcher::UnixIPCWatcher(const char* name) : IPCWatcher(name) {
    try {
        ipc_key = generate_ipc_key(app_name);
        name_hash_ = lk_shared_key::name_hash(app_name);
        lock_path_ = LinuxAppInstance::lock_file_path(app_name);
        queue_socket_path_ = lk_meeting::queue_socket_path(app_name);
        queue_socket_ = std::make_unique<QueueSocket>(
            *this,
            [this](const char* bytes, size_t size, const SocketReceiver::RouteMaker& make_route) {
                return queue_record(bytes, size, make_route);
            },
            queue_socket_path_);
    } catch (const std::exception&) {
        ipc_key = -1;
    }
    sends_through([this](const lk_reply::Deadline& deadline, lk_send::Awaits awaits) {
        return open_link(deadline, awaits);
    });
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

    // Open before the queue: LK_init returns once the queue is, and a
    // launch in another IPC namespace may send at once.
    if (queue_socket_) queue_socket_->start();
    while (is_receiving) {
        if (owns_queue) {
            receive_one(*record);
        } else if (side_queue_id_ != -1) {
            receive_from_side_queue(*record);
        } else if (!acquire_queue()) {
            break;
        }
    }
    remove_owned_queue();
    if (queue_socket_) queue_socket_->stop();
}

bool UnixIPCWatcher::acquire_queue() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // Looked at under the lock that stop() takes to remove the queue: a
        // queue created after that would outlive the receiver.
        if (!is_receiving) return true;
        const int created = ::msgget(ipc_key, IPC_CREAT | IPC_EXCL | 0600);
        if (created != -1) {
            msg_queue_id = created;
            owns_queue = true;
        } else if (errno != EEXIST) {
            return false;
        } else if (const int left = lk_queue::queue_left_behind(ipc_key); left != -1) {
            // A killed primary's: taken over with the records waiting in it.
            msg_queue_id = left;
            owns_queue = true;
        } else {
            msg_queue_id = ::msgget(ipc_key, 0);
        }
        if (owns_queue) lk_queue::sign_queue(msg_queue_id);
    }
    if (owns_queue) {
        reclaim_side_queue_left_behind();
        receiver_listening();
        return true;
    }
    // Somebody else's queue stands under the key: a live primary of a name
    // with the same key, or another user's queue. Meanwhile this name's
    // records come to the side queue, open before anyone can send (LK_init
    // waits for listening), straight from senders or forwarded by the owner.
    open_side_queue();
    receiver_listening();
    if (side_queue_id_ == -1) pause_receiver(kNoQueuePause);
    return true;
}

void UnixIPCWatcher::reclaim_side_queue_left_behind() {
    const int left = lk_queue::queue_left_behind(lk_shared_key::side_queue_key(ipc_key, name_hash_));
    if (left == -1) return;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (!is_receiving || side_queue_id_ != -1) return;
        side_queue_id_ = left;
    }
    close_side_queue();
}

void UnixIPCWatcher::receive_from_side_queue(IPCQueueMessage& record) {
    const int queue = side_queue_id_;
    const ssize_t received = ::msgrcv(queue, &record, kReceiveSize, kRequestType, kReceiveFlags | MSG_NOERROR);
    if (received == -1) {
        int removed = queue;
        if (queue_is_gone(errno)) side_queue_id_.compare_exchange_strong(removed, -1);
        return;
    }
    try {
        handle_record(record, static_cast<size_t>(received), true);
    } catch (const std::exception&) {
    }
}

void UnixIPCWatcher::open_side_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (side_queue_id_ != -1 || !is_receiving) return;
    const key_t key = lk_shared_key::side_queue_key(ipc_key, name_hash_);
    // One left by a killed primary of this name is taken as it is, records
    // and all; one that is not private to this user is not listened to.
    const int queue = ::msgget(key, IPC_CREAT | 0600);
    msqid_ds ds{};
    if (queue != -1 && ::msgctl(queue, IPC_STAT, &ds) == 0 && is_private_to_this_user(ds)) {
        side_queue_id_ = queue;
        lk_queue::sign_queue(queue);
    }
}

void UnixIPCWatcher::drain_side_queue() {
    const int queue = side_queue_id_;
    if (queue == -1) return;
    std::unique_ptr<IPCQueueMessage> record(new (std::nothrow) IPCQueueMessage);
    if (!record) return;
    while (is_receiving) {
        const ssize_t received = ::msgrcv(queue, record.get(), kReceiveSize, kRequestType, IPC_NOWAIT | MSG_NOERROR);
        if (received == -1) return;
        handle_record(*record, static_cast<size_t>(received), true);
    }
}

void UnixIPCWatcher::close_side_queue() {
    if (side_queue_id_ == -1) return;
    drain_side_queue();
    std::lock_guard<std::mutex> lock(queue_mutex);
    const int queue = side_queue_id_.exchange(-1);
    if (queue != -1) ::msgctl(queue, IPC_RMID, nullptr);
}

void UnixIPCWatcher::receive_one(IPCQueueMessage& record) {
    const ssize_t received =
        ::msgrcv(msg_queue_id, &record, kReceiveSize, kRequestType, kReceiveFlags);
    if (received == -1) {
        handle_receive_error(errno, record);
        return;
    }
    handle_record(record, static_cast<size_t>(received));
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
    const char* const body = reinterpret_cast<const char*>(&record.data_size);
    const std::optional<uint32_t> mark = lk_record::name_mark(body, received);
    if (mark && *mark != name_hash_) {
        if (!from_side_queue) forward_to_side_queue(record, received, *mark);
        return;
    }
    queue_record(body, received, [](const lk_reply::ReplyToken& token) -> std::unique_ptr<lk_reply::ReplyRoute> {
        return std::make_unique<lk_sysv::SocketReplyRoute>(token);
    });
}

void UnixIPCWatcher::forward_to_side_queue(const IPCQueueMessage& record, size_t received, uint32_t hash) {
    // That name's primary may be starting: its side queue appears before its
    // LK_init returns.
    const int queue = open_target_queue(lk_shared_key::side_queue_key(ipc_key, hash), std::nullopt);
    msqid_ds ds{};
    if (queue == -1 || ::msgctl(queue, IPC_STAT, &ds) != 0 || !is_private_to_this_user(ds)) return;
    send_attempts(queue, record, received, std::nullopt);
}

// A receive blocked on the queue cannot see is_receiving turn false.
// Removing the queue wakes it (EIDRM) whatever the queue holds, even when it
// is too full for any wake-up record, and it is what the receiver would do
// on its way out anyway.
void UnixIPCWatcher::wake_receiver() {
    remove_owned_queue();
    if (queue_socket_) queue_socket_->close();
    receiver_wake.notify_all();
}

void UnixIPCWatcher::remove_owned_queue() {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (msg_queue_id != -1 && owns_queue) ::msgctl(msg_queue_id, IPC_RMID, nullptr);
    msg_queue_id = -1;
    owns_queue = false;
    const int side_queue = side_queue_id_.exchange(-1);
    if (side_queue != -1) ::msgctl(side_queue, IPC_RMID, nullptr);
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

UnixIPCWatcher::Target UnixIPCWatcher::find_target(const lk_reply::Deadline& deadline) const {
    Target target;
    // While another name's primary owns the key, this name's primary listens
    // on its side queue: straight there, whatever becomes of the owner.
    target.queue = lk_queue::queue_listened_to(lk_shared_key::side_queue_key(ipc_key, name_hash_));
    if (target.queue != -1) return target;
    for (int attempt = 1;; ++attempt) {
        target.queue = ::msgget(ipc_key, 0);
        if (target.queue != -1 || errno != ENOENT) return target;
        target.connection = connect_now(queue_socket_path_);
        if (target.connection || attempt == kQueueAppearAttempts) return target;
        if (!pause_before(deadline, kQueueAppearPause)) return target;
    }
}

std::string UnixIPCWatcher::no_target_reason() const {
    return "the primary instance has no request queue that this process can reach (another IPC namespace?)" +
           (queue_socket_path_.empty() ? std::string() : ", and nobody listens at " + queue_socket_path_);
}

// A request's link over the queue. A waiting one's answer comes to a socket
// of its own (ReplyChannel.h), listening before the record goes out, whose
// token the record carries; until the primary connects there, the request
// is lost when the primary removed its queue (it released) or holds the
// lock no more (it was killed).
class UnixIPCWatcher::QueueLink : public lk_send::PrimaryLink {
public:
    QueueLink(const UnixIPCWatcher& watcher, int queue, lk_send::Awaits awaits) : watcher_(watcher), queue_(queue) {
        if (awaits == lk_send::Awaits::answer) listener_.emplace();
    }

    lk_reply::ReplyToken answer_token() const override {
        return listener_ ? listener_->token() : lk_reply::ReplyToken{};
    }
    std::optional<uint32_t> name_mark() const override { return watcher_.name_hash_; }

    std::string send(const std::string& body, const lk_reply::Deadline& deadline) override {
        std::unique_ptr<IPCQueueMessage> record(new IPCQueueMessage);
        record->mtype = kRequestType;
        std::memcpy(&record->data_size, body.data(), sizeof record->data_size);
        std::memcpy(record->data, body.data() + sizeof record->data_size, body.size() - sizeof record->data_size);
        return send_attempts(queue_, *record, body.size(), deadline);
    }

    lk_reply::Answer await_answer(const lk_reply::Deadline& deadline) override {
        return listener_->wait(deadline, request_lost());
    }

    std::unique_ptr<lk_launch::Conversation> converse(const lk_reply::Deadline& deadline) override {
        UniqueFd connection = listener_->wait_for_primary(deadline, request_lost());
        if (!connection) return nullptr;
        return std::make_unique<SeqpacketConversation>(std::move(connection));
    }

private:
    std::function<bool()> request_lost() const {
        return [this] { return queue_was_removed(queue_) || !watcher_.primary_holds_lock(); };
    }

    const UnixIPCWatcher& watcher_;
    const int queue_;
    std::optional<lk_sysv::AnswerListener> listener_;
};

// The queue when this process reaches it, else the socket the primary
// offers beside it, whose connection carries a waiting request's answer
// back as the socket transport's does.
lk_core::Outcome<std::unique_ptr<lk_send::PrimaryLink>> UnixIPCWatcher::open_link(
    const lk_reply::Deadline& deadline, lk_send::Awaits awaits) const {
    if (ipc_key == -1) return lk_core::Failed{"no queue key for this name"};
    // A primary that is gone answers nothing: no need to look for its queue.
    if (awaits == lk_send::Awaits::answer && !primary_holds_lock()) {
        return lk_core::Failed{"no primary instance holds the lock"};
    }
    Target target = find_target(deadline);
    if (target.connection) {
        return std::unique_ptr<lk_send::PrimaryLink>(
            std::make_unique<lk_socket::ConnectionLink>(std::move(target.connection)));
    }
    if (target.queue == -1) return lk_core::Failed{no_target_reason()};
    msqid_ds ds{};
    if (::msgctl(target.queue, IPC_STAT, &ds) != 0 || !is_private_to_this_user(ds)) {
        return lk_core::Failed{"the request queue is not private to this user"};
    }
    return std::unique_ptr<lk_send::PrimaryLink>(std::make_unique<QueueLink>(*this, target.queue, awaits));
}

std::string UnixIPCWatcher::send_attempts(int queue, const IPCQueueMessage& record, size_t size,
                                          const lk_reply::Deadline& deadline) {
    for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
        if (::msgsnd(queue, &record, size, IPC_NOWAIT) == 0) return "";
        if (errno != EAGAIN) return std::string("the queue refused the request: ") + std::strerror(errno);
        if (!pause_before(deadline, kQueueFullPause)) break;
    }
    return "the request queue stayed full";
}

// Whether a primary holds the name's lock now: the lock at its path, not the
// file this process opened at LK_init, which a later primary may have
// replaced.
bool UnixIPCWatcher::primary_holds_lock() const {
    return lk_lock::look_at_lock(lock_path_, lk_lock::Fallback::assume_held).state == PrimaryProbe::Lock::held;
}
