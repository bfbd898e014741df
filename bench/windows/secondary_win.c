/*
 * A secondary instance for the Windows benchmark, as a C application would
 * be one:
 *
 *   lk_bench_secondary_win NAME [--report-us]
 *   lk_bench_secondary_win NAME --deliver COUNT
 *   lk_bench_secondary_win NAME --answer COUNT
 *
 * Initialises, sends one request "bench", releases the library and exits.
 * With --report-us it prints the microseconds that LK_init, the send and
 * LK_release took. With --deliver it sends COUNT requests, each carrying the
 * time of its send for the primary to subtract; with --answer it sends COUNT
 * with LK_send_msg_request_wait and prints "roundtrips N NS..." with the
 * nanoseconds from each send to its answer. Between two requests it pauses
 * 1 to 3 ms.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "Lonekeep.h"
#include "clock_win.h"

static void send_timed(long count, int wait) {
    long long* round_trips = calloc((size_t)count + 1, sizeof *round_trips);
    if (!round_trips) return;
    unsigned seed = (unsigned)now_ns();
    long answered = 0;
    for (long i = 0; i < count; ++i) {
        if (i > 0) pause_between_messages(&seed);
        wchar_t stamp[32];
        const long long sent = now_ns();
        swprintf(stamp, 32, L"%lld", sent);
        IPCMsgData request = {"bench", stamp};
        if (!wait) {
            LK_send_msg_request(&request);
            continue;
        }
        wchar_t* reply = NULL;
        if (LK_send_msg_request_wait(&request, 5000, &reply) == 1) round_trips[answered++] = now_ns() - sent;
        LK_free_reply(reply);
    }
    if (wait) {
        printf("roundtrips %ld", answered);
        for (long i = 0; i < answered; ++i) printf(" %lld", round_trips[i]);
        printf("\n");
    }
    free(round_trips);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc == 4 && (strcmp(argv[2], "--deliver") == 0 || strcmp(argv[2], "--answer") == 0)) {
        LK_init(argv[1], NULL, false);
        send_timed(atol(argv[3]), strcmp(argv[2], "--answer") == 0);
        LK_release();
        return 0;
    }
    const long long began = now_ns();
    LK_init(argv[1], NULL, false);
    const long long initialised = now_ns();
    IPCMsgData request = {"bench", L"x"};
    LK_send_msg_request(&request);
    const long long sent = now_ns();
    LK_release();
    const long long released = now_ns();
    if (argc > 2 && strcmp(argv[2], "--report-us") == 0) {
        printf("init %lld send %lld release %lld\n", (initialised - began) / 1000, (sent - initialised) / 1000,
               (released - sent) / 1000);
    }
    return 0;
}
