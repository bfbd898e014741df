/* Compiled as C11: the public header is C, and every entry point links and
 * behaves as documented for a lone primary. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <unistd.h>

#include "Lonekeep.h"

/* Both handlers are empty: they give LK_init and LK_create_IPCMsg a function of the right type to
   take. */
static void on_request(const IPCMsgData* request) { (void)request; }
static void on_quit(void) {}

/* A failed check returns 1 from main at once, so the steps after it, LK_release included, do not
   run. */
#define CHECK(cond)                                           \
    do {                                                      \
        if (!(cond)) {                                        \
            fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__); \
            return 1;                                         \
        }                                                     \
    } while (0)

int main(void) {
    char name[64];
    /* The process id keeps runs side by side from meeting as primary and secondary under one name. */
    snprintf(name, sizeof name, "lk-c-header-%ld", (long)getpid());

    /* Before LK_init each query must give its "nothing here" value; the same holds again for two
       of them after LK_release. */
    CHECK(!LK_is_loaded());
    CHECK(LK_get_process_id() == -1);
    CHECK(LK_get_dispatch_fd() == -1);
    CHECK(LK_get_dispatch_event() == NULL);
    CHECK(LK_dispatch_pending() == 0);

    LK_init(name, on_quit, false);
    CHECK(LK_is_loaded());
    CHECK(LK_is_primary_instance());
    CHECK(LK_get_process_id() == (int)getpid());

    IPCMsg msg = {0, NULL, NULL};
    LK_create_IPCMsg(&msg, "open", on_request);
    CHECK(msg.msg_id >= 1000 && msg.msg_id <= 9999);
    LK_register_msg(&msg);

    IPCMsgData request = {"open", L"ignored in a primary"};
    LK_send_msg_request(&request);
    /* Starts as a non-null pointer, so the check for NULL below proves that the failed call wrote
       to it. */
    wchar_t* reply = (wchar_t*)1;
    CHECK(LK_send_msg_request_wait(&request, 100, &reply) == -1); /* a primary never waits on itself */
    CHECK(reply == NULL);
    LK_free_reply(NULL);
    LK_reply(L"outside a callback: nothing");
    CHECK(LK_defer_reply() == 0);
    LK_reply_to(42, L"unknown ticket: nothing");
    LK_focus_window(L"no such window");
    CHECK(LK_activate_primary(100) == -1); /* a primary has nobody to activate */
    CHECK(LK_dispatch_pending() == 0);
    /* Asked twice: the second call must give the same descriptor, not open another. */
    const int fd = LK_get_dispatch_fd();
    CHECK(fd >= 0 && LK_get_dispatch_fd() == fd);
    CHECK(LK_get_dispatch_event() == NULL); /* Windows' event; Linux has the descriptor */
    CHECK(LK_dispatch_pending() == 0);
    LK_unregister_msg(msg.msg_id);

    LK_release();
    CHECK(!LK_is_loaded());
    CHECK(LK_get_dispatch_fd() == -1);
    CHECK(access("/tmp", F_OK) == 0);
    puts("c header test passed");
    return 0;
}
