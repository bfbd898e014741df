/* One clock for the Windows benchmark's programs: QueryPerformanceCounter,
 * which every process on the machine reads alike, so a time stamped in one
 * process can be subtracted in another. */
#ifndef LK_BENCH_CLOCK_WIN_H
#define LK_BENCH_CLOCK_WIN_H

#include <windows.h>

static inline long long now_ns(void) {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    /* In two steps: count * 1e9 would overflow after a few hours of uptime. */
    return count.QuadPart / frequency.QuadPart * 1000000000LL +
           count.QuadPart % frequency.QuadPart * 1000000000LL / frequency.QuadPart;
}

/* Between two messages, as on Linux: 1 to 3 ms, so that no two overlap. */
static inline void pause_between_messages(unsigned* seed) {
    *seed = *seed * 1103515245u + 12345u;
    Sleep(1 + (*seed >> 16) % 3);
}

#endif
