/*
 * A secondary instance for the Windows benchmark, as a C application would
 * be one: lk_bench_secondary_win NAME [--report-us]. Initialises, sends one
 * request "bench", releases the library and exits. With --report-us it
 * prints the microseconds that LK_init, the send and LK_release took.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "Lonekeep.h"

static long long now_us(void) {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return count.QuadPart * 1000000LL / frequency.QuadPart;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const long long began = now_us();
    LK_init(argv[1], NULL, false);
    const long long initialised = now_us();
    IPCMsgData request = {"bench", L"x"};
    LK_send_msg_request(&request);
    const long long sent = now_us();
    LK_release();
    const long long released = now_us();
    if (argc > 2 && strcmp(argv[2], "--report-us") == 0) {
        printf("init %lld send %lld release %lld\n", initialised - began, sent - initialised, released - sent);
    }
    return 0;
}
