/*
 * A secondary instance for the benchmark, as a C application would be one:
 *
 *   lk_bench_secondary NAME [COUNT [GAP_MIN_US GAP_MAX_US]] [--after-eof] [--wait] [--report-ns]
 *
 * Initialises, sends COUNT requests "bench" (default 1), each carrying the
 * CLOCK_MONOTONIC time of its send in nanoseconds, with a random gap between
 * sends, then releases the library and exits. With --after-eof it prints
 * "ready" once initialised and sends only when its input ends, so that
 * several senders can be started together. With --wait it sends each
 * request with LK_send_msg_request_wait and prints, at the end,
 * "roundtrips ANSWERED NS..." with the nanoseconds from each send to its
 * answer. With --report-ns it prints, after LK_release, the nanoseconds that
 * LK_init, the sends and LK_release took.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "Lonekeep.h"

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* By hand: wide printf would cost more than the rest of the process. */
static void format_stamp(long long value, wchar_t* out) {
    wchar_t reversed[24];
    int n = 0;
    do {
        reversed[n++] = (wchar_t)(L'0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *out++ = reversed[--n];
    *out = L'\0';
}

static void sleep_us(long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&t, &t) != 0) {
    }
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    long numbers[3] = {1, 0, 0};  /* count, shortest gap, longest gap */
    int given = 0;
    int after_eof = 0, wait = 0, report_ns = 0;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--after-eof") == 0) after_eof = 1;
        else if (strcmp(argv[i], "--wait") == 0) wait = 1;
        else if (strcmp(argv[i], "--report-ns") == 0) report_ns = 1;
        else if (given < 3) numbers[given++] = atol(argv[i]);
    }
    const long count = numbers[0], gap_min = numbers[1], gap_max = numbers[2];
    unsigned seed = (unsigned)now_ns();

    const long long started = now_ns();
    LK_init(argv[1], NULL, false);
    if (after_eof) {
        char buffer[64];
        printf("ready\n");
        fflush(stdout);
        while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    }
    long long* round_trips = wait ? calloc((size_t)count + 1, sizeof *round_trips) : NULL;
    long answered = 0;
    for (long i = 0; i < count; ++i) {
        if (i > 0 && gap_max > 0) sleep_us(gap_min + rand_r(&seed) % (gap_max - gap_min + 1));
        wchar_t stamp[32];
        const long long sent = now_ns();
        format_stamp(sent, stamp);
        IPCMsgData request = {"bench", stamp};
        if (!round_trips) {
            LK_send_msg_request(&request);
            continue;
        }
        wchar_t* reply = NULL;
        if (LK_send_msg_request_wait(&request, 5000, &reply) == 1) round_trips[answered++] = now_ns() - sent;
        LK_free_reply(reply);
    }
    if (round_trips) {
        printf("roundtrips %ld", answered);
        for (long i = 0; i < answered; ++i) printf(" %lld", round_trips[i]);
        printf("\n");
        free(round_trips);
    }
    LK_release();
    if (report_ns) printf("%lld\n", now_ns() - started);
    return 0;
}
