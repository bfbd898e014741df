/* A program built against the installed Lonekeep. Run with a name, it
 * becomes primary, launches itself again as a secondary that sends one
 * request, and waits for that request to arrive. */
#define _POSIX_C_SOURCE 200809L
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <Lonekeep.h>

/* Written by on_ping, which Lonekeep runs on its dispatcher thread, and polled from main's thread,
   hence atomic. */
static atomic_int g_received;

static void on_ping(const IPCMsgData* request) {
    /* Data may be null, so it is tested before wcscmp. Only the exact text that run_secondary
       sends counts. */
    if (request->msg_data && wcscmp(request->msg_data, L"from the secondary") == 0) {
        atomic_store(&g_received, 1);
    }
}

static int run_secondary(const char* name) {
    LK_init(name, NULL, false);
    if (LK_is_primary_instance()) {
        fprintf(stderr, "consumer: the secondary became primary\n");
        return 1;
    }
    IPCMsgData request = {"ping", L"from the secondary"};
    LK_send_msg_request(&request);
    LK_release();
    return 0;
}

static int launch_secondary(const char* self, const char* name) {
    pid_t pid = fork();
    if (pid == 0) {
        /* execl does not search PATH, so self must be a usable path. If it fails, _exit ends the
           child without running the exit handlers or flushing the stdio buffers it copied from the
           primary, and 127 reads as failure below. */
        execl(self, self, name, "--secondary", (char*)NULL);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int wait_for_request(void) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    /* Polls up to 1000 times, 10 ms apart, so about 10 seconds; the load after the loop still
       catches a request that arrives during the last pause. */
    for (int i = 0; i < 1000 && !atomic_load(&g_received); ++i) nanosleep(&pause, NULL);
    return atomic_load(&g_received);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: consumer NAME\n");
        return 2;
    }
    const char* name = argv[1];
    if (argc > 2 && strcmp(argv[2], "--secondary") == 0) return run_secondary(name);

    LK_init(name, NULL, false);
    if (!LK_is_primary_instance()) {
        fprintf(stderr, "consumer: not primary\n");
        return 1;
    }
    static IPCMsg ping;
    LK_create_IPCMsg(&ping, "ping", on_ping);
    LK_register_msg(&ping);

    /* The secondary's status 0 says only that it sent the request, not that on_ping ran, so the
       wait follows. A failed launch skips it. */
    const int ok = launch_secondary(argv[0], name) && wait_for_request();
    LK_release();

    /* A primary that released has removed its lock file. */
    char lock_path[512];
    snprintf(lock_path, sizeof lock_path, "/tmp/%s.lock", name);
    const int lock_left = access(lock_path, F_OK) == 0;
    if (!ok || lock_left) {
        fprintf(stderr, "consumer: request %s, lock file %s\n", ok ? "received" : "missing",
                lock_left ? "left behind" : "removed");
        return 1;
    }
    printf("consumer ok\n");
    return 0;
}
