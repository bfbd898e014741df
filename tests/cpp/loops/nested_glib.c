/*
 * Test fixture, not an example: a primary in loop dispatch on GLib's main
 * loop whose "nest" callback runs a nested loop, as a modal dialog does.
 *
 *   lk_nested_glib NAME
 *
 * Prints "ready" once it listens; "nest: begin" when the "nest" request's
 * callback starts its nested loop (g_main_context_iteration until "close"
 * comes on stdin), then flushes what is pending without blocking and prints
 * "nest: end"; "ping DATA" for each "ping" request. Ends at the end of stdin
 * and prints "stopped".
 */
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "Lonekeep.h"

static gboolean g_nested_done;
static gboolean g_stdin_ended;

static gboolean on_dispatch_ready(gint fd, GIOCondition condition, gpointer data) {
    (void)fd;
    (void)condition;
    (void)data;
    LK_dispatch_pending();
    return G_SOURCE_CONTINUE;
}

static gboolean on_stdin(gint fd, GIOCondition condition, gpointer data) {
    (void)condition;
    (void)data;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    if (got <= 0) {
        g_stdin_ended = TRUE;
        return G_SOURCE_REMOVE;
    }
    buffer[got] = '\0';
    if (strstr(buffer, "close")) g_nested_done = TRUE;
    return G_SOURCE_CONTINUE;
}

static void on_nest(const IPCMsgData* request) {
    (void)request;
    printf("nest: begin\n");
    g_nested_done = FALSE;
    while (!g_nested_done && !g_stdin_ended) g_main_context_iteration(NULL, TRUE);
    while (g_main_context_pending(NULL)) g_main_context_iteration(NULL, FALSE);
    printf("nest: end\n");
}

static void on_ping(const IPCMsgData* request) {
    printf("ping %ls\n", request->msg_data ? request->msg_data : L"");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: lk_nested_glib NAME\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    LK_init(argv[1], NULL, false);
    if (!LK_is_primary_instance()) return 1;
    const int dispatch_fd = LK_get_dispatch_fd();
    static IPCMsg nest_msg, ping_msg;
    LK_create_IPCMsg(&nest_msg, "nest", on_nest);
    LK_register_msg(&nest_msg);
    LK_create_IPCMsg(&ping_msg, "ping", on_ping);
    LK_register_msg(&ping_msg);

    const guint dispatch_source = g_unix_fd_add(dispatch_fd, G_IO_IN, on_dispatch_ready, NULL);
    g_unix_fd_add(STDIN_FILENO, G_IO_IN | G_IO_HUP, on_stdin, NULL);
    printf("ready\n");
    while (!g_stdin_ended) g_main_context_iteration(NULL, TRUE);

    g_source_remove(dispatch_source);
    LK_release();
    printf("stopped\n");
    return 0;
}
