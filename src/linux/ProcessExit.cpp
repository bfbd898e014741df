#include "ProcessExit.h"

#include <sys/syscall.h>
#include <unistd.h>

UniqueFd open_process_exit_notice(pid_t pid) {
#ifdef SYS_pidfd_open
    // pidfd_open sets close-on-exec on the descriptor itself.
    if (pid > 0) return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    (void)pid;
    return UniqueFd();
}
