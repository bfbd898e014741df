/*
 * Preloaded into a process to widen the window between opening a lock file
 * and locking it. With LK_FLOCK_GATE=PATH, the first lock the process takes
 * (flock(), or a record lock with fcntl(F_SETLK)) creates PATH.waiting, then
 * waits (at most a minute) until PATH exists, and only then locks. Later
 * calls lock at once.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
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

static void hold_back_once(void) {
    static int held_back = 0;
    const char* gate = getenv("LK_FLOCK_GATE");
    if (gate != NULL && !held_back) {
        held_back = 1;
        wait_for_gate(gate);
    }
}

int flock(int fd, int operation) {
    hold_back_once();
    int (*real_flock)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    return real_flock(fd, operation);
}

int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (cmd == F_SETLK) hold_back_once();
    int (*real_fcntl)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
    return real_fcntl(fd, cmd, argument);
}
