/*
 * Keeps one owner per descriptor, with -1 for none: a move empties the source before the target
 * closes its own.
 */
#include "UniqueFd.h"

#include <unistd.h>

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ != -1) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}
