#include "LockKeeper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "FileWatch.h"

LockKeeper::LockKeeper(std::string path, std::function<bool()> mend)
    : path_(std::move(path)),
      mend_(std::move(mend)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      owner_(::getpid()) {
    if (stop_) thread_ = std::thread([this] { keep(); });
}

LockKeeper::~LockKeeper() {
    if (!thread_.joinable()) return;
    if (::getpid() != owner_) {
        // A forked child's copy: the thread is the parent's, and the stop
        // descriptor is shared with it, so a write would stop the parent's
        // keeper. The copy is left as it is, where nothing joins it.
        static auto* const left_alone = new std::vector<std::thread>;
        left_alone->push_back(std::move(thread_));
        return;
    }
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void LockKeeper::keep() {
    FileWatch watch;
    for (;;) {
        // Watched before it is looked at: a change in between is not missed.
        const bool watching = watch.watch(path_);
        if (mend_()) continue;
        if (!watching) return;  // nothing there, and nothing could be put there
        pollfd fds[] = {{stop_.get(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        while (::poll(fds, 2, -1) == -1) {
            // EINTR: a signal meant for the application
        }
        if (fds[0].revents != 0) return;
        watch.drain();
    }
}
