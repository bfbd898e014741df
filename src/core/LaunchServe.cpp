#include "LaunchServe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_set>

#include "PendingReplies.h"

namespace lk_launch {

namespace {

// How long the primary waits for a secondary to send the launch it
// announced; a secondary that stalls longer loses its launch.
constexpr auto kLaunchArrival = std::chrono::seconds(30);

std::atomic<LKLaunchCallback> g_handler{nullptr};

// The launches taken and not finished yet. Never destroyed: a launch may be
// finished while the process exits.
class OpenLaunches {
public:
    void add(LKLaunch* launch) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.insert(launch);
    }
    void remove(LKLaunch* launch) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(launch);
    }
    void hang_up_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (LKLaunch* launch : open_) launch->conversation->hang_up();
    }

private:
    std::mutex mutex_;
    std::unordered_set<LKLaunch*> open_;
};

OpenLaunches& open_launches() {
    static auto* launches = new OpenLaunches;
    return *launches;
}

// The launch's parts up to kBodyEnd; empty when the secondary hung up,
// stalled, sent something else or sent too much.
std::optional<LaunchData> receive_launch(Conversation& conversation) {
    const lk_reply::Deadline deadline = lk_reply::Clock::now() + kLaunchArrival;
    std::string encoded;
    for (;;) {
        const std::optional<std::string> part = conversation.receive(deadline);
        if (!part || part->empty()) return std::nullopt;
        const auto kind = static_cast<Kind>((*part)[0]);
        if (kind == Kind::body_end) return decode_launch(encoded);
        if (kind != Kind::body || encoded.size() + part->size() - 1 > kMaxLaunchSize) return std::nullopt;
        encoded.append(*part, 1, std::string::npos);
    }
}

}  // namespace

void set_handler(LKLaunchCallback handler) { g_handler = handler; }

LKLaunchCallback handler() { return g_handler; }

void launch_request_callback(const IPCMsgData*) {
    std::unique_ptr<lk_reply::ReplyRoute> route = lk_reply::take_current_route();
    if (!route) return;  // nobody waits: no launch to take
    const LKLaunchCallback callback = g_handler;
    if (callback == nullptr) {
        route->deliver(lk_reply::AnswerKind::unhandled, std::string());
        return;
    }
    std::unique_ptr<Conversation> conversation = route->converse();
    if (!conversation || !conversation->send(message(Kind::ready))) return;
    std::optional<LaunchData> data = receive_launch(*conversation);
    if (!data) return;
    auto* launch = new LKLaunch;
    launch->data = std::move(*data);
    launch->conversation = std::move(conversation);
    open_launches().add(launch);
    callback(launch);
}

void print(LKLaunch& launch, Kind stream, const std::string& bytes) {
    constexpr size_t kPart = kMaxMessageSize - 1;
    std::lock_guard<std::mutex> lock(launch.sending);
    for (size_t at = 0; at < bytes.size(); at += kPart) {
        if (!launch.conversation->send(message(stream, bytes.substr(at, kPart)))) return;
    }
}

void finish(LKLaunch* launch, int exit_status) {
    open_launches().remove(launch);
    {
        std::lock_guard<std::mutex> lock(launch->sending);
        launch->conversation->send(message(Kind::exit, std::string(1, static_cast<char>(exit_status & 0xFF))));
    }
    delete launch;
}

void abandon(LKLaunch* launch) {
    open_launches().remove(launch);
    launch->conversation->hang_up();
    // A print under way on another thread returns at the hang-up.
    { const std::lock_guard<std::mutex> lock(launch->sending); }
    delete launch;
}

void abandon_open_launches() { open_launches().hang_up_all(); }

}  // namespace lk_launch
