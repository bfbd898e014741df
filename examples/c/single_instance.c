/*
 * A single-instance program in C.
 *
 * The first launch becomes the primary instance and prints every argument
 * that later launches forward to it, until Ctrl+C (SIGINT) or SIGTERM stops
 * it. A later launch hands its arguments to the primary and exits at once
 * with status 0.
 *
 *   ./single_instance_c &                  first launch: waits
 *   ./single_instance_c notes.txt todo.txt second launch: forwards, exits
 */
#define _POSIX_C_SOURCE 200809L
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <Lonekeep.h>

static int g_argc;
static char** g_argv;

/* One instance per user: the uid in the name keeps two users' lock files
 * and queues apart. LONEKEEP_EXAMPLE_NAME picks another name, so several
 * copies (or tests) can run side by side. */
static void app_name(char* out, size_t size) {
    const char* chosen = getenv("LONEKEEP_EXAMPLE_NAME");
    if (chosen && *chosen)
        snprintf(out, size, "%s", chosen);
    else
        snprintf(out, size, "org.example.lonekeep-c-%ld", (long)getuid());
}

/* Runs in the primary, on Lonekeep's dispatcher thread, one request at a
 * time. It must not call LK_register_msg, LK_unregister_msg or LK_release. */
static void on_argument(const IPCMsgData* request) {
    printf("received: %ls\n", request->msg_data ? request->msg_data : L"");
}

/* Runs in a secondary launch, inside LK_init, before the process exits. */
static void forward_arguments(void) {
    int forwarded = 0;
    for (int i = 1; i < g_argc; ++i) {
        size_t length = mbstowcs(NULL, g_argv[i], 0);
        if (length == (size_t)-1) {
            fprintf(stderr, "skipped an argument that is not text in this locale\n");
            continue;
        }
        wchar_t* text = malloc((length + 1) * sizeof *text);
        if (!text) continue;
        mbstowcs(text, g_argv[i], length + 1);
        IPCMsgData request = {"argument", text};
        LK_send_msg_request(&request);
        free(text);
        ++forwarded;
    }
    printf("secondary: forwarded %d argument(s) to the running instance\n", forwarded);
}

int main(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    setlocale(LC_ALL, "");
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Block the stop signals before Lonekeep starts its threads: they inherit
     * the mask, so only sigwait below ever takes these signals. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    char name[256];
    app_name(name, sizeof name);
    /* A secondary runs forward_arguments and exits here with status 0. */
    LK_init(name, forward_arguments, true);

    static IPCMsg argument_msg;
    LK_create_IPCMsg(&argument_msg, "argument", on_argument);
    LK_register_msg(&argument_msg);
    printf("primary: waiting for requests (pid %d)\n", LK_get_process_id());

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    LK_release();
    printf("primary: stopped\n");
    return 0;
}
