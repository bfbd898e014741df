/*
 * A primary instance for the Windows benchmark: lk_bench_primary_win NAME.
 * Registers "bench", prints "ready", counts the requests it gets and prints
 * "received N" when its input ends.
 */
#include <stdio.h>

#include "Lonekeep.h"

static volatile long g_received;

static void on_bench(const IPCMsgData* request) {
    (void)request;
    ++g_received;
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
    return 0;
}
