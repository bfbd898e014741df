/*
 * A single-instance program in C.
 *
 * The first launch becomes the primary instance and prints every argument
 * that later launches forward to it, until Ctrl+C (SIGINT) or SIGTERM stops
 * it. A later launch hands its arguments to the primary, asks it to come to
 * the front (LK_activate_primary: a program with a window presents it, and
 * answers with its title), and exits at once with status 0.
 *
 * A later launch with --wait FILE works as an EDITOR does for git: the
 * first launch opens FILE, and the later one returns only once FILE is
 * closed there (type "close FILE" into the first launch).
 *
 *   ./single_instance_c &                   first launch: waits
 *   ./single_instance_c notes.txt todo.txt  second launch: forwards, exits
 *   ./single_instance_c --wait notes.txt    returns when notes.txt is closed
 */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <termios.h>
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

/* The wide form of a text in the locale's encoding; NULL if it is not
 * text there. The caller frees it. */
static wchar_t* wide_text(const char* text) {
    size_t length = mbstowcs(NULL, text, 0);
    if (length == (size_t)-1) return NULL;
    wchar_t* wide = malloc((length + 1) * sizeof *wide);
    if (wide) mbstowcs(wide, text, length + 1);
    return wide;
}

/* ---- the primary ------------------------------------------------------ */

/* The documents open in the primary: a file name and the ticket of the
 * launch that waits for it to be closed (0: nobody waits). */
enum { kMaxDocuments = 64 };
static struct {
    wchar_t path[PATH_MAX];
    long ticket;
} g_documents[kMaxDocuments];
static int g_document_count;
static pthread_mutex_t g_documents_lock = PTHREAD_MUTEX_INITIALIZER;

static void open_document(const wchar_t* path, long ticket) {
    pthread_mutex_lock(&g_documents_lock);
    if (g_document_count < kMaxDocuments) {
        wcsncpy(g_documents[g_document_count].path, path, PATH_MAX - 1);
        g_documents[g_document_count].ticket = ticket;
        ++g_document_count;
        printf("editing: %ls (type \"close %ls\" to close it)\n", path, path);
    } else if (ticket != 0) {
        LK_reply_to(ticket, L"too many documents open");
    }
    pthread_mutex_unlock(&g_documents_lock);
}

/* Answers the launch that waits for path, if any. */
static void close_document(const wchar_t* path) {
    pthread_mutex_lock(&g_documents_lock);
    for (int i = 0; i < g_document_count; ++i) {
        if (wcscmp(g_documents[i].path, path) != 0) continue;
        if (g_documents[i].ticket != 0) LK_reply_to(g_documents[i].ticket, L"closed");
        g_documents[i] = g_documents[--g_document_count];
        printf("closed: %ls\n", path);
        break;
    }
    pthread_mutex_unlock(&g_documents_lock);
}

/* Callbacks run in the primary, on Lonekeep's dispatcher thread, one
 * request at a time. They must not call LK_register_msg,
 * LK_unregister_msg or LK_release. */
static void on_argument(const IPCMsgData* request) {
    printf("received: %ls\n", request->msg_data ? request->msg_data : L"");
}

/* A later launch asks to be shown the running one. A terminal program has
 * no window to present: it says so, and answers without a title. */
static void on_activation(const IPCMsgData* request) {
    (void)request;
    printf("activated by a later launch\n");
}

/* The answer waits until the document is closed: the callback takes a
 * ticket and returns at once. */
static void on_edit(const IPCMsgData* request) {
    if (request->msg_data) open_document(request->msg_data, LK_defer_reply());
}

/* One line typed into the primary: "close FILE". */
static void run_command(const char* line) {
    if (strncmp(line, "close ", 6) != 0) return;
    wchar_t* path = wide_text(line + 6);
    if (path) close_document(path);
    free(path);
}

/* A launch in the background of a terminal ("./single_instance_c &")
 * would be stopped by the terminal as soon as it read from it. */
static int may_read_commands(void) {
    return !isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) == getpgrp();
}

/* Reads commands from stdin until SIGINT or SIGTERM arrives. */
static void serve_until_stopped(const sigset_t* stop_signals) {
    struct pollfd fds[2] = {{signalfd(-1, stop_signals, SFD_CLOEXEC), POLLIN, 0},
                            {may_read_commands() ? STDIN_FILENO : -1, POLLIN, 0}};
    char pending[PATH_MAX + 16];
    size_t used = 0;
    while (poll(fds, 2, -1) >= 0 || errno == EINTR) {
        if (fds[0].revents) break;
        if (!fds[1].revents) continue;
        ssize_t got = read(STDIN_FILENO, pending + used, sizeof pending - 1 - used);
        if (got <= 0) {
            fds[1].fd = -1; /* end of input: only the signals are left */
            continue;
        }
        used += (size_t)got;
        pending[used] = '\0';
        char* end;
        while ((end = strchr(pending, '\n')) != NULL) {
            *end = '\0';
            run_command(pending);
            used -= (size_t)(end + 1 - pending);
            memmove(pending, end + 1, used + 1);
        }
        if (used == sizeof pending - 1) used = 0; /* a line too long for any path */
    }
    close(fds[0].fd);
}

/* ---- later launches --------------------------------------------------- */

/* Runs in a secondary launch, inside LK_init, before the process exits. */
static void forward_arguments(void) {
    int forwarded = 0;
    for (int i = 1; i < g_argc; ++i) {
        wchar_t* text = wide_text(g_argv[i]);
        if (!text) {
            fprintf(stderr, "skipped an argument that is not text in this locale\n");
            continue;
        }
        IPCMsgData request = {"argument", text};
        LK_send_msg_request(&request);
        free(text);
        ++forwarded;
    }
    LK_activate_primary(3000);
    printf("secondary: forwarded %d argument(s) to the running instance\n", forwarded);
}

/* Hands file to the primary and blocks until it is closed there. The
 * path goes absolute: the primary runs in another directory. */
static int edit_and_wait(const char* file) {
    char absolute[PATH_MAX];
    if (!realpath(file, absolute)) snprintf(absolute, sizeof absolute, "%s", file);
    wchar_t* path = wide_text(absolute);
    if (!path) {
        fprintf(stderr, "the file name is not text in this locale\n");
        return 1;
    }
    IPCMsgData request = {"edit", path};
    wchar_t* reply = NULL;
    const int outcome = LK_send_msg_request_wait(&request, -1, &reply);
    if (outcome == 1)
        printf("secondary: %ls %ls\n", path, reply ? reply : L"handled");
    else if (outcome == 0)
        fprintf(stderr, "the running instance cannot edit files\n");
    else
        fprintf(stderr, "the running instance ended before %ls was closed\n", path);
    LK_free_reply(reply);
    free(path);
    return outcome == 1 ? 0 : 1;
}

int main(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    setlocale(LC_ALL, "");
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char* wait_for = argc == 3 && strcmp(argv[1], "--wait") == 0 ? argv[2] : NULL;

    /* Block the stop signals before Lonekeep starts its threads: they inherit
     * the mask, so only the signalfd below ever takes these signals. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    char name[256];
    app_name(name, sizeof name);
    /* A secondary without --wait runs forward_arguments and exits here with
     * status 0; one with --wait goes on to wait for its answer. */
    LK_init(name, forward_arguments, wait_for == NULL);
    if (!LK_is_primary_instance()) {
        const int status = edit_and_wait(wait_for);
        LK_release();
        return status;
    }

    static IPCMsg argument_msg, edit_msg, activation_msg;
    LK_create_IPCMsg(&argument_msg, "argument", on_argument);
    LK_register_msg(&argument_msg);
    LK_create_IPCMsg(&activation_msg, LK_ACTIVATION_HANDLE, on_activation);
    LK_register_msg(&activation_msg);
    LK_create_IPCMsg(&edit_msg, "edit", on_edit);
    LK_register_msg(&edit_msg);
    printf("primary: waiting for requests (pid %d)\n", LK_get_process_id());
    if (wait_for) {
        wchar_t* path = wide_text(wait_for);
        if (path) open_document(path, 0); /* its own document: nobody waits */
        free(path);
    }

    serve_until_stopped(&stop_signals);
    LK_release();
    printf("primary: stopped\n");
    return 0;
}
