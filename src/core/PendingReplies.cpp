/*
 * Keeps the route back to each waiting secondary and sees that it is used once. expect_reply files
 * a route under an id, a ReplyScope takes it out while the callback runs, and the scope's end
 * delivers the answer unless the route has moved to a ticket or a conversation. Taking a route
 * removes it from the book under the mutex, so two threads cannot both get it; delivery comes
 * after the lock is released. The book is shared by the process, the current scope belongs to one
 * thread.
 */
#include "PendingReplies.h"

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lk_reply {

namespace {

using Route = std::unique_ptr<ReplyRoute>;

// Who waits for what, for the whole process: routes by request id while
// the request is queued or its callback runs, by ticket once deferred.
class ReplyBook {
public:
    RequestId expect(Route route) {
        std::lock_guard<std::mutex> lock(mutex_);
        const RequestId id = next_id_++;
        awaiting_.emplace(id, std::move(route));
        return id;
    }

    Route take(RequestId id) {
        if (id == kNobodyWaits) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        return take_from(awaiting_, id);
    }

    // Only answers someone waits for are kept; the ticket is new either way.
    long defer(Route route) {
        std::lock_guard<std::mutex> lock(mutex_);
        const long ticket = next_ticket_++;
        if (route) tickets_.emplace(ticket, std::move(route));
        return ticket;
    }

    Route take_ticket(long ticket) {
        std::lock_guard<std::mutex> lock(mutex_);
        return take_from(tickets_, ticket);
    }

    // Empties both maps in one locked step and leaves the delivering to the caller. A route that a
    // running scope holds is in neither map, so that scope still answers it.
    std::vector<Route> take_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Route> all;
        all.reserve(awaiting_.size() + tickets_.size());
        for (auto& entry : awaiting_) all.push_back(std::move(entry.second));
        for (auto& entry : tickets_) all.push_back(std::move(entry.second));
        awaiting_.clear();
        tickets_.clear();
        return all;
    }

private:
    template <typename Key>
    static Route take_from(std::unordered_map<Key, Route>& routes, Key key) {
        const auto it = routes.find(key);
        if (it == routes.end()) return nullptr;
        // Moved out before the erase, which destroys the map's entry.
        Route route = std::move(it->second);
        routes.erase(it);
        return route;
    }

    std::mutex mutex_;
    std::unordered_map<RequestId, Route> awaiting_;
    RequestId next_id_ = kNobodyWaits + 1;
    std::unordered_map<long, Route> tickets_;
    long next_ticket_ = 1;
};

// Never destroyed: a dispatcher still running while static objects are
// destroyed at exit must not find it gone.
ReplyBook& book() {
    static ReplyBook& instance = *new ReplyBook;
    return instance;
}

// The innermost scope on this thread, null outside a callback; it points into a ReplyScope that is
// still alive.
thread_local ReplyScope::Context* t_current_scope = nullptr;

void deliver_text_answer(ReplyRoute& route, bool has_text, const std::string& text) {
    route.deliver(has_text ? AnswerKind::handled_with_text : AnswerKind::handled, text);
}

}  // namespace

RequestId expect_reply(std::unique_ptr<ReplyRoute> route) {
    if (!route) return kNobodyWaits;
    return book().expect(std::move(route));
}

// Scopes may nest: the one before is remembered and put back at the end. The count of exceptions
// in flight is kept because a scope can itself be opened during unwinding.
ReplyScope::ReplyScope(RequestId request)
    : previous_(t_current_scope), exceptions_at_start_(std::uncaught_exceptions()) {
    context_.route = book().take(request);
    t_current_scope = &context_;
}

ReplyScope::~ReplyScope() {
    t_current_scope = previous_;
    // Empty when nobody waited, or when the answer was deferred or the route taken.
    if (!context_.route) return;
    // Only a rise means that an exception is leaving this callback: a scope opened with one in
    // flight and ended with one still answers "handled".
    if (std::uncaught_exceptions() > exceptions_at_start_) {
        context_.route->deliver(AnswerKind::gone, std::string());
    } else {
        deliver_text_answer(*context_.route, context_.has_text, context_.text);
    }
}

void reply_unhandled(RequestId request) {
    if (const Route route = book().take(request)) route->deliver(AnswerKind::unhandled, std::string());
}

// The route leaves the book here, so the ReplyScope opened later for the same id finds none and
// delivers nothing.
void acknowledge_held(RequestId request) {
    if (const Route route = book().take(request)) route->deliver(AnswerKind::handled, std::string());
}

void reply_in_current_scope(const wchar_t* text) {
    ReplyScope::Context* const context = t_current_scope;
    if (context == nullptr) return;
    std::string utf8 = answer_text_utf8(text);
    // An answer given in the callback itself wins over a deferral made
    // earlier in it: the ticket is spent.
    if (context->ticket != 0) {
        // Null when another thread has already answered the ticket; the scope's end then sends
        // nothing, so the secondary does not get two answers.
        context->route = book().take_ticket(context->ticket);
        context->ticket = 0;
    }
    context->has_text = text != nullptr;
    context->text = std::move(utf8);
}

long defer_current_reply() {
    ReplyScope::Context* const context = t_current_scope;
    if (context == nullptr) return 0;
    // A second call in the same callback returns the same ticket. One is drawn even when nobody
    // waits. Text given earlier by reply_in_current_scope is not sent, as the scope no longer has
    // the route.
    if (context->ticket == 0) context->ticket = book().defer(std::move(context->route));
    return context->ticket;
}

std::unique_ptr<ReplyRoute> take_current_route() {
    ReplyScope::Context* const context = t_current_scope;
    if (context == nullptr) return nullptr;
    if (context->ticket != 0) {
        context->route = book().take_ticket(context->ticket);
        context->ticket = 0;
    }
    // The move leaves the scope's route null, which is what keeps its destructor from answering.
    return std::move(context->route);
}

void reply_to_ticket(long ticket, const wchar_t* text) {
    // Tickets start at 1; 0 is what defer_current_reply returns outside a scope.
    if (ticket <= 0) return;
    std::string utf8 = answer_text_utf8(text);
    if (const Route route = book().take_ticket(ticket)) deliver_text_answer(*route, text != nullptr, utf8);
}

void abandon_pending_replies() {
    for (const Route& route : book().take_all()) route->deliver(AnswerKind::gone, std::string());
}

}  // namespace lk_reply
