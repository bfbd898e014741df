/*
 * A primary instance for the Windows benchmark: lk_bench_primary_win NAME.
 * Registers "bench", which answers "ok", and prints "ready". Counts the
 * requests it gets and, for those that carry the time of their send (see
 * lk_bench_secondary_win --deliver), keeps the nanoseconds from the send to
 * the callback. When its input ends it prints "received N", then
 * "latencies N NS...".
 */
#include <stdio.h>
#include <wchar.h>

#include "Lonekeep.h"
#include "clock_win.h"

enum { kMaxSamples = 4096 };

/* Callbacks run one at a time on the dispatcher thread; main reads these
 * after LK_release, which has ended that thread. */
static long g_received;
static long long g_latency_ns[kMaxSamples];
static long g_samples;

static void on_bench(const IPCMsgData* request) {
    const long long arrived = now_ns();
    ++g_received;
    if (request->msg_data && request->msg_data[0] != L'x' && g_samples < kMaxSamples) {
        g_latency_ns[g_samples++] = arrived - wcstoll(request->msg_data, NULL, 10);
    }
    LK_reply(L"ok");
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    LK_init(argv[1], NULL, false);
    if (!LK_is_primary_instance()) return 1;
    static IPCMsg bench;
    LK_create_IPCMsg(&bench, "bench", on_bench);
    LK_register_msg(&bench);
    printf("ready\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    LK_release();
    printf("received %ld\n", g_received);
    printf("latencies %ld", g_samples);
    for (long i = 0; i < g_samples; ++i) printf(" %lld", g_latency_ns[i]);
    printf("\n");
    return 0;
}
