/*
 * Forwarding the whole launch, in C: an editor whose first launch keeps the
 * documents, and whose later launches are forwarded to it whole.
 *
 *   ./forward_launch_c &                  first launch: waits; type
 *                                         "close FILE" to close a document,
 *                                         an empty line to quit
 *   ./forward_launch_c notes.txt          opens notes.txt (in this folder)
 *                                         in the first launch, exits at once
 *   ./forward_launch_c --wait notes.txt   the same, and returns only once
 *                                         notes.txt is closed there, so
 *                                         EDITOR="forward_launch_c --wait"
 *                                         works for git
 *   ./forward_launch_c --version          the first launch answers: its
 *                                         version, pid and open documents
 *
 * A later launch exits with the status the first chooses: 0, or 2 for an
 * unknown option (its message on the later launch's stderr); 1 when no
 * first launch took it.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <Lonekeep.h>

#define VERSION "1.0"

/* LONEKEEP_EXAMPLE_NAME picks another name, so that tests run side by side. */
static void app_name(char* out, size_t size) {
    const char* chosen = getenv("LONEKEEP_EXAMPLE_NAME");
    if (chosen && *chosen)
        snprintf(out, size, "%s", chosen);
    else
        snprintf(out, size, "org.example.lonekeep-launch-%ld", (long)getuid());
}

/* ---- the first launch ------------------------------------------------- */

/* The open documents, by full path, with the launch that waits for each
 * to close (NULL: none). */
enum { kMaxDocuments = 64,
       kMaxPath = 4096 };
static struct {
    char path[kMaxPath];
    LKLaunch* waiting;
} g_documents[kMaxDocuments];
static int g_document_count;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* A path from a launch, resolved against the folder that launch ran in. */
static void full_path(char* out, const LKLaunch* launch, const char* path) {
    if (path[0] == '/')
        snprintf(out, kMaxPath, "%s", path);
    else
        snprintf(out, kMaxPath, "%s/%s", LK_launch_cwd(launch), path);
}

static void answer_version(LKLaunch* launch) {
    char text[128];
    pthread_mutex_lock(&g_lock);
    snprintf(text, sizeof text, "forward_launch_c %s, pid %ld, %d document(s) open\n", VERSION, (long)getpid(),
             g_document_count);
    pthread_mutex_unlock(&g_lock);
    LK_launch_print(launch, text);
    LK_launch_finish(launch, 0);
}

/* Opens FILE; with --wait the launch finishes only when FILE closes. */
static void on_launch(LKLaunch* launch) {
    const char* first = LK_launch_argc(launch) > 1 ? LK_launch_argv(launch, 1) : "";
    if (strcmp(first, "--version") == 0) {
        answer_version(launch);
        return;
    }
    const int wait = strcmp(first, "--wait") == 0;
    const int at = wait ? 2 : 1;
    if (LK_launch_argc(launch) <= at || (first[0] == '-' && !wait)) {
        LK_launch_printerr(launch, "usage: forward_launch_c [--wait] FILE | --version\n");
        LK_launch_finish(launch, 2);
        return;
    }
    pthread_mutex_lock(&g_lock);
    if (g_document_count == kMaxDocuments) {
        pthread_mutex_unlock(&g_lock);
        LK_launch_printerr(launch, "too many documents open\n");
        LK_launch_finish(launch, 1);
        return;
    }
    full_path(g_documents[g_document_count].path, launch, LK_launch_argv(launch, at));
    g_documents[g_document_count].waiting = wait ? launch : NULL;
    printf("editing: %s (type \"close %s\" to close it)\n", g_documents[g_document_count].path,
           g_documents[g_document_count].path);
    ++g_document_count;
    pthread_mutex_unlock(&g_lock);
    if (!wait) LK_launch_finish(launch, 0);
}

/* On the main thread: the launch waiting for path finishes from here. */
static void close_document(const char* path) {
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < g_document_count; ++i) {
        if (strcmp(g_documents[i].path, path) != 0) continue;
        LKLaunch* waiting = g_documents[i].waiting;
        g_documents[i] = g_documents[--g_document_count];
        pthread_mutex_unlock(&g_lock);
        printf("closed: %s\n", path);
        if (waiting) {
            LK_launch_print(waiting, "closed\n");
            LK_launch_finish(waiting, 0);
        }
        return;
    }
    pthread_mutex_unlock(&g_lock);
    printf("not open: %s\n", path);
}

static int run_first_launch(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("forward_launch_c %s\n", VERSION);
        LK_release();
        return 0;
    }
    LK_set_launch_handler(on_launch);
    puts("primary: waiting for launches");
    char line[kMaxPath + 16];
    while (fgets(line, sizeof line, stdin) && line[0] != '\n') {
        line[strcspn(line, "\n")] = '\0';
        if (strncmp(line, "close ", 6) == 0) close_document(line + 6);
    }
    /* Launches still waiting for a document end with -1: their later
     * launch says so and exits with 1. */
    LK_release();
    puts("primary: stopped");
    return 0;
}

/* ---- a later launch ---------------------------------------------------- */

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    char name[256];
    app_name(name, sizeof name);
    LK_init(name, NULL, false);
    if (LK_is_primary_instance()) return run_first_launch(argc, argv);

    const int status = LK_forward_launch(argc, (const char* const*)argv, 5000);
    LK_release();
    if (status == -2) fprintf(stderr, "the running instance does not take launches\n");
    if (status == -1) fprintf(stderr, "no running instance took the launch, or it stopped first\n");
    return status < 0 ? 1 : status;
}
