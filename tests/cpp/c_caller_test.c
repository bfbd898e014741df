/* A C program: a failure that the library handles inside itself (it throws
 * and catches a C++ exception) must not end the process. Here a secondary
 * sends to an instance that holds the lock but has no queue; the send gives
 * up after its wait, as silently as the documentation says. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "Lonekeep.h"

int main(void) {
    char name[64], lock_path[96];
    snprintf(name, sizeof name, "lk-c-caller-%ld", (long)getpid());
    snprintf(lock_path, sizeof lock_path, "/tmp/%s.lock", name);

    /* The other instance: this process itself, through a descriptor of its
     * own, which the library's lock conflicts with. */
    const int holder = open(lock_path, O_RDWR | O_CREAT, 0600);
    if (holder == -1 || flock(holder, LOCK_EX) != 0) return 2;

    int status = 0;
    LK_init(name, NULL, false);
    if (!LK_is_loaded() || LK_is_primary_instance()) {
        fputs("failed: not a secondary\n", stderr);
        status = 1;
    }
    IPCMsgData request = {"open", L"nobody listens"};
    LK_send_msg_request(&request);
    LK_release();

    close(holder);
    unlink(lock_path);
    if (status == 0) puts("c caller test passed");
    return status;
}
