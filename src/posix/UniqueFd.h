// Internal to Lonekeep, not API: a descriptor closed when its owner goes.
#pragma once

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ != -1; }
    // Closes the descriptor held and holds fd instead.
    void reset(int fd = -1);
    // Hands the descriptor over to the caller.
    int release();

private:
    int fd_;
};
