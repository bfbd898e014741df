/*
 * A primary instance for the benchmark:
 *
 *   lk_bench_primary [--loop] NAME
 *
 * With --loop the callbacks run on an event-loop thread of the program's
 * own, blocked in poll on LK_get_dispatch_fd until requests wait; without,
 * on Lonekeep's dispatcher thread.
 *
 * Prints "ready INIT_NS" (the time LK_init took) once it listens for
 * requests "bench". For each request it keeps the time from the send (the
 * CLOCK_MONOTONIC stamp in the payload) to the start of its callback, and
 * answers "ok" to a sender that waits. Answers
 * commands on stdin, one a line:
 *   "latencies" -> "latencies N NS..." and forgets them
 *   "stats"     -> "stats DELIVERED LAST_DELIVERY_NS"
 * End of input releases the library and exits.
 */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "Lonekeep.h"

enum { kMaxSamples = 1 << 16 };

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static long long g_latency_ns[kMaxSamples];
static size_t g_samples;
static long long g_delivered;
static long long g_last_delivery_ns;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void on_request(const IPCMsgData* request) {
    const long long arrived = now_ns();
    const long long sent = request->msg_data ? wcstoll(request->msg_data, NULL, 10) : arrived;
    pthread_mutex_lock(&g_lock);
    if (g_samples < kMaxSamples) g_latency_ns[g_samples++] = arrived - sent;
    ++g_delivered;
    g_last_delivery_ns = arrived;
    pthread_mutex_unlock(&g_lock);
    LK_reply(L"ok");
}

static void print_latencies(void) {
    pthread_mutex_lock(&g_lock);
    printf("latencies %zu", g_samples);
    for (size_t i = 0; i < g_samples; ++i) printf(" %lld", g_latency_ns[i]);
    printf("\n");
    g_samples = 0;
    pthread_mutex_unlock(&g_lock);
}

static void print_stats(void) {
    pthread_mutex_lock(&g_lock);
    printf("stats %lld %lld\n", g_delivered, g_last_delivery_ns);
    pthread_mutex_unlock(&g_lock);
}

/* The application's event loop: sleeps in poll until requests wait. */
static void* run_event_loop(void* unused) {
    (void)unused;
    struct pollfd watch = {LK_get_dispatch_fd(), POLLIN, 0};
    while (poll(&watch, 1, -1) >= 0) {
        if (watch.revents & POLLNVAL) break; /* released */
        if (watch.revents & POLLIN) LK_dispatch_pending();
    }
    return NULL;
}

int main(int argc, char** argv) {
    const int loop = argc > 2 && strcmp(argv[1], "--loop") == 0;
    if (argc < 2 + loop) return 2;
    const long long started = now_ns();
    LK_init(argv[1 + loop], NULL, false);
    const long long init_ns = now_ns() - started;
    if (!LK_is_primary_instance()) {
        printf("error not primary\n");
        return 1;
    }
    static IPCMsg bench_msg;
    LK_create_IPCMsg(&bench_msg, "bench", on_request);
    LK_register_msg(&bench_msg);
    pthread_t loop_thread;
    if (loop) {
        LK_get_dispatch_fd(); /* the switch, before any request can arrive */
        pthread_create(&loop_thread, NULL, run_event_loop, NULL);
        pthread_detach(loop_thread);
    }
    printf("ready %lld\n", init_ns);
    fflush(stdout);

    char command[64];
    while (fgets(command, sizeof command, stdin) != NULL) {
        if (strcmp(command, "latencies\n") == 0) print_latencies();
        else if (strcmp(command, "stats\n") == 0) print_stats();
        fflush(stdout);
    }
    LK_release();
    return 0;
}
