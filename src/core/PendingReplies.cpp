#include "PendingReplies.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lk_reply {

namespace {

// Who waits for what, for the whole process: requests by their handle
// array, deferred answers by ticket.
class ReplyBook {
public:
    void expect(const char* request_key, const ReplyToken& token) {
        std::lock_guard<std::mutex> lock(mutex_);
        awaiting_[request_key] = token;
        awaiting_count_.store(awaiting_.size(), std::memory_order_relaxed);
    }

    // The receiver stores before it queues the request under the watcher's
    // lock, and the dispatcher takes it after it took that lock: a relaxed
    // load sees the store.
    std::optional<ReplyToken> take(const char* request_key) {
        if (awaiting_count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = awaiting_.find(request_key);
        if (it == awaiting_.end()) return std::nullopt;
        const ReplyToken token = it->second;
        awaiting_.erase(it);
        awaiting_count_.store(awaiting_.size(), std::memory_order_relaxed);
        return token;
    }

    // Only answers someone waits for are kept; the ticket is new either way.
    long defer(const std::optional<ReplyToken>& token) {
        std::lock_guard<std::mutex> lock(mutex_);
        const long ticket = next_ticket_++;
        if (token) tickets_.emplace(ticket, *token);
        return ticket;
    }

    std::optional<ReplyToken> take_ticket(long ticket) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tickets_.find(ticket);
        if (it == tickets_.end()) return std::nullopt;
        const ReplyToken token = it->second;
        tickets_.erase(it);
        return token;
    }

    std::vector<ReplyToken> take_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ReplyToken> all;
        all.reserve(awaiting_.size() + tickets_.size());
        for (const auto& entry : awaiting_) all.push_back(entry.second);
        for (const auto& entry : tickets_) all.push_back(entry.second);
        awaiting_.clear();
        tickets_.clear();
        awaiting_count_.store(0, std::memory_order_relaxed);
        return all;
    }

private:
    std::mutex mutex_;
    std::unordered_map<const char*, ReplyToken> awaiting_;
    std::atomic<size_t> awaiting_count_{0};
    std::unordered_map<long, ReplyToken> tickets_;
    long next_ticket_ = 1;
};

// Never destroyed: a dispatcher still running while static objects are
// destroyed at exit must not find it gone.
ReplyBook& book() {
    static ReplyBook& instance = *new ReplyBook;
    return instance;
}

thread_local ReplyScope::Context* t_current_scope = nullptr;

void deliver_text_answer(const ReplyToken& token, bool has_text, const std::string& text) {
    deliver_answer(token, has_text ? AnswerKind::handled_with_text : AnswerKind::handled, text);
}

}  // namespace

void expect_reply(const IPCMsgData& request, const ReplyToken& token) {
    book().expect(request.msg_handle, token);
}

// Also clears what a request released without passing a scope may have left
// under the same array address.
void expect_no_reply(const IPCMsgData& request) { book().take(request.msg_handle); }

ReplyScope::ReplyScope(const IPCMsgData& request)
    : previous_(t_current_scope), exceptions_at_start_(std::uncaught_exceptions()) {
    if (request.msg_handle != nullptr) context_.token = book().take(request.msg_handle);
    t_current_scope = &context_;
}

ReplyScope::~ReplyScope() {
    t_current_scope = previous_;
    if (!context_.token) return;
    if (std::uncaught_exceptions() > exceptions_at_start_) {
        deliver_answer(*context_.token, AnswerKind::gone);
    } else {
        deliver_text_answer(*context_.token, context_.has_text, context_.text);
    }
}

void reply_unhandled(const IPCMsgData& request) {
    if (const auto token = book().take(request.msg_handle)) deliver_answer(*token, AnswerKind::unhandled);
}

void reply_in_current_scope(const wchar_t* text) {
    ReplyScope::Context* const context = t_current_scope;
    if (context == nullptr) return;
    std::string utf8 = answer_text_utf8(text);
    // An answer given in the callback itself wins over a deferral made
    // earlier in it: the ticket is spent.
    if (context->ticket != 0) {
        context->token = book().take_ticket(context->ticket);
        context->ticket = 0;
    }
    context->has_text = text != nullptr;
    context->text = std::move(utf8);
}

long defer_current_reply() {
    ReplyScope::Context* const context = t_current_scope;
    if (context == nullptr) return 0;
    if (context->ticket == 0) {
        context->ticket = book().defer(context->token);
        context->token.reset();
    }
    return context->ticket;
}

void reply_to_ticket(long ticket, const wchar_t* text) {
    if (ticket <= 0) return;
    std::string utf8 = answer_text_utf8(text);
    if (const auto token = book().take_ticket(ticket)) deliver_text_answer(*token, text != nullptr, utf8);
}

void abandon_pending_replies() {
    for (const ReplyToken& token : book().take_all()) deliver_answer(token, AnswerKind::gone);
}

}  // namespace lk_reply
