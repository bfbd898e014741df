// Internal to Lonekeep, not API: a step's value, or the reason a person
// reads for why there is none (the tool prints it, LK_send_msg_request
// writes it on stderr). The one form of a reason that comes beside a value;
// a step that yields nothing but the reason returns a std::string, empty on
// success (docs/internals.md, "Failures inside the library").
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace lk_core {

// What a failed step returns in place of its value: return Failed{"why"}.
struct Failed {
    std::string reason;
};

template <typename T>
class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}
    Outcome(Failed failed) : reason_(std::move(failed.reason)) {}

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    T* operator->() { return &*value_; }
    // Why there is no value; empty when there is one.
    const std::string& reason() const { return reason_; }

private:
    std::optional<T> value_;
    std::string reason_;
};

}  // namespace lk_core
