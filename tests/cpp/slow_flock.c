/*
 * Preloaded into a process to widen the window between opening a lock file
 * and locking it. With LK_FLOCK_GATE=PATH, the first flock() of the process
 * creates PATH.waiting, then waits (at most a minute) until PATH exists, and
 * only then locks. Later calls lock at once.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

static void wait_for_gate(const char* gate) {
    char waiting[4096];
    snprintf(waiting, sizeof waiting, "%s.waiting", gate);
    const int fd = open(waiting, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd != -1) close(fd);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 6000 && access(gate, F_OK) != 0; ++i) nanosleep(&pause, NULL);
}

int flock(int fd, int operation) {
    static int held_back = 0;
    const char* gate = getenv("LK_FLOCK_GATE");
    if (gate != NULL && !held_back) {
        held_back = 1;
        wait_for_gate(gate);
    }
    int (*real_flock)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    return real_flock(fd, operation);
}
