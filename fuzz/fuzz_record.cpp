// The receiver's handling of one raw record, as msgrcv hands it over:
// data_size followed by the payload, never more than 7172 bytes. No queue is
// needed; the requests the receiver queues are checked and released here,
// where the dispatcher would run their callbacks. A record marked as awaited
// makes the receiver try to connect to an answer socket nobody listens on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "PendingReplies.h"
#include "PlatformIPCWatcher.h"
#include "utils.h"

class ReceiverFuzzAccess {
public:
    // As the receiver loop does after a successful msgrcv, less the pause
    // that follows a record it failed to handle.
    static void handle(UnixIPCWatcher& watcher, const IPCQueueMessage& record, size_t received) {
        try {
            watcher.handle_record(record, received);
        } catch (const std::exception&) {
        }
    }
};

namespace {

void check_queued_requests(UnixIPCWatcher& watcher) {
    std::lock_guard<std::mutex> lock(watcher.watcher_mutex);
    for (const IPCMsgData& request : watcher.request_queue) {
        if (request.msg_handle == nullptr || request.msg_data == nullptr) std::abort();
        // Both texts must be terminated inside their arrays.
        (void)std::strlen(request.msg_handle);
        (void)std::wcslen(request.msg_data);
    }
}

// Released without a dispatch; the answers they may await are given up.
void release_queued_requests(UnixIPCWatcher& watcher) {
    watcher.stop();
    lk_reply::abandon_pending_replies();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static UnixIPCWatcher watcher("lonekeep-fuzz");  // never started: no queue

    // A buffer no larger than what msgrcv filled, so that reading past the
    // received bytes is caught rather than reading stale buffer contents.
    const size_t received = std::min(size, kReceiveSize);
    const size_t header = offsetof(IPCQueueMessage, data_size);
    std::unique_ptr<char[]> bytes(new char[header + received]);
    const long type = kRequestType;
    std::memcpy(bytes.get(), &type, sizeof type);
    std::memcpy(bytes.get() + header, data, received);

    ReceiverFuzzAccess::handle(watcher, *reinterpret_cast<const IPCQueueMessage*>(bytes.get()), received);
    check_queued_requests(watcher);
    release_queued_requests(watcher);
    return 0;
}
