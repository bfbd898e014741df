/*
 * The floor under the Windows figures: two bare processes, without the
 * library, exchanging one message at a time over a named pipe in message
 * mode, a connection per message as the pipe transport makes one per
 * request.
 *
 *   lk_bench_floor_win serve NAME COUNT deliver|answer|deliver-handoff
 *   lk_bench_floor_win send NAME COUNT deliver|answer|deliver-handoff
 *
 * The server takes COUNT connections, one at a time, and reads one message
 * from each; with "answer" it writes one back. The sender connects, writes
 * the time of its send and, with "answer", reads the answer. "deliver": the
 * server prints "floor N NS..." with the nanoseconds from each send to its
 * arrival; "answer": the sender prints them from each send to the answer.
 * "deliver-handoff" is "deliver" with the library's one step more: the
 * server's reading thread hands each send time to a second thread, through
 * the mutex and condition variable the library's C++ runtime uses for its
 * receiver and dispatcher threads (winpthreads), and that thread takes the
 * time of arrival.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "clock_win.h"
#include "handoff.h"

static void pipe_name(const char* name, char* out, size_t size) {
    snprintf(out, size, "\\\\.\\pipe\\lk-bench-floor-%s", name);
}

static void print_samples(const long long* samples, long count) {
    printf("floor %ld", count);
    for (long i = 0; i < count; ++i) printf(" %lld", samples[i]);
    printf("\n");
}

static int serve(const char* name, long count, int answer, struct mailbox* box, long long* samples) {
    HANDLE pipe = CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   1, 4096, 4096, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) return 1;
    printf("ready\n");
    fflush(stdout);
    for (long i = 0; i < count; ++i) {
        if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
        long long sent = 0;
        DWORD n = 0;
        if (!ReadFile(pipe, &sent, sizeof sent, &n, NULL) || n != sizeof sent) return 1;
        if (box) {
            hand_over(box, sent);
        } else {
            samples[i] = now_ns() - sent;
        }
        if (answer && (!WriteFile(pipe, &sent, sizeof sent, &n, NULL) || n != sizeof sent)) return 1;
        if (answer) FlushFileBuffers(pipe); /* the answer is read before the next connection */
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
    return 0;
}

static HANDLE connect_to(const char* name) {
    for (;;) {
        HANDLE pipe = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeA(name, 5000)) return INVALID_HANDLE_VALUE;
    }
}

static int send_all(const char* name, long count, int answer, long long* samples) {
    unsigned seed = (unsigned)now_ns();
    for (long i = 0; i < count; ++i) {
        if (i > 0) pause_between_messages(&seed);
        const long long sent = now_ns();
        HANDLE pipe = connect_to(name);
        if (pipe == INVALID_HANDLE_VALUE) return 1;
        DWORD mode = PIPE_READMODE_MESSAGE, n = 0;
        SetNamedPipeHandleState(pipe, &mode, NULL, NULL);
        if (!WriteFile(pipe, &sent, sizeof sent, &n, NULL) || n != sizeof sent) return 1;
        long long echoed = 0;
        if (answer && (!ReadFile(pipe, &echoed, sizeof echoed, &n, NULL) || n != sizeof echoed)) return 1;
        samples[i] = now_ns() - sent;
        CloseHandle(pipe);
    }
    if (answer) print_samples(samples, count);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: lk_bench_floor_win serve|send NAME COUNT deliver|answer|deliver-handoff\n");
        return 2;
    }
    char name[256];
    pipe_name(argv[2], name, sizeof name);
    const long count = atol(argv[3]);
    const int answer = strcmp(argv[4], "answer") == 0;
    const int handoff = strcmp(argv[4], "deliver-handoff") == 0;
    long long* samples = calloc((size_t)count + 1, sizeof *samples);
    if (!samples) return 1;
    if (strcmp(argv[1], "serve") != 0) {
        const int status = send_all(name, count, answer, samples);
        free(samples);
        return status;
    }
    struct mailbox box = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, count, samples};
    pthread_t taker;
    if (handoff && pthread_create(&taker, NULL, take_deliveries, &box) != 0) return 1;
    const int status = serve(name, count, answer, handoff ? &box : NULL, samples);
    if (handoff && status == 0) pthread_join(taker, NULL);
    /* Printed once the taker has ended, so that every sample is in. */
    if (status == 0 && !answer) print_samples(samples, count);
    free(samples);
    return status;
}
