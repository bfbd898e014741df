/* A C program that ends in one of the ways a Windows program ends, built
 * against msvcrt and against the Universal CRT, with libLonekeep.dll linked
 * (loaded at start) or, with LK_LOAD_LATER, loaded by LoadLibrary once main
 * runs.
 *
 *   ending_app NAME ENDING
 *
 * As the primary of NAME it registers "quit" (its callback calls exit(0)),
 * says "ready" and waits for its input to end; then it ends as ENDING says:
 * "return" from main without LK_release, "exit-in-callback" (it waits for a
 * "quit" request instead of its input), "abort" (how an uncaught C++ exception ends a
 * program: std::terminate calls abort) or "exit-process" (ExitProcess).
 * As a secondary it sends "quit" and releases.
 *
 * Its own exit handler, registered before LK_init, prints "at exit: loaded
 * N": handlers run last registered first, so N is 0 when the library's exit
 * handler ran before it, in this program's C runtime. */
#include <Lonekeep.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#ifdef LK_LOAD_LATER
static void (*lk_init)(const char*, AppOnQuitCallback, bool);
static bool (*lk_is_loaded)(void);
static bool (*lk_is_primary_instance)(void);
static void (*lk_create_ipc_msg)(IPCMsg*, const char*, IPCMsgCallback);
static void (*lk_register_msg)(IPCMsg*);
static void (*lk_send_msg_request)(IPCMsgData*);
static void (*lk_release)(void);

/* GetProcAddress gives a FARPROC; through void* it may become any pointer. */
static void* entry(HMODULE library, const char* name) {
    void* function = NULL;
    FARPROC found = GetProcAddress(library, name);
    if (found == NULL) {
        fprintf(stderr, "libLonekeep.dll has no %s\n", name);
        exit(2);
    }
    memcpy(&function, &found, sizeof function);
    return function;
}

static void load_library(void) {
    HMODULE library = LoadLibraryW(L"libLonekeep.dll");
    if (library == NULL) {
        fprintf(stderr, "LoadLibrary(libLonekeep.dll) failed: %lu\n", GetLastError());
        exit(2);
    }
    *(void**)&lk_init = entry(library, "LK_init");
    *(void**)&lk_is_loaded = entry(library, "LK_is_loaded");
    *(void**)&lk_is_primary_instance = entry(library, "LK_is_primary_instance");
    *(void**)&lk_create_ipc_msg = entry(library, "LK_create_IPCMsg");
    *(void**)&lk_register_msg = entry(library, "LK_register_msg");
    *(void**)&lk_send_msg_request = entry(library, "LK_send_msg_request");
    *(void**)&lk_release = entry(library, "LK_release");
}

static bool library_loaded(void) { return lk_is_loaded != NULL && lk_is_loaded(); }
#else
#define lk_init LK_init
#define lk_is_primary_instance LK_is_primary_instance
#define lk_create_ipc_msg LK_create_IPCMsg
#define lk_register_msg LK_register_msg
#define lk_send_msg_request LK_send_msg_request
#define lk_release LK_release
static void load_library(void) {}
static bool library_loaded(void) { return LK_is_loaded(); }
#endif

static void report_at_exit(void) {
    printf("at exit: loaded %d\n", library_loaded() ? 1 : 0);
    fflush(stdout);
}

static void on_quit(const IPCMsgData* request) {
    (void)request;
    puts("exiting");
    fflush(stdout);
    exit(0);
}

static void wait_for_input_to_end(void) {
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
    }
}

int main(int argc, char** argv) {
    static IPCMsg quit_msg;
    const char* ending;
    if (argc != 3) return 2;
    ending = argv[2];
    setvbuf(stdout, NULL, _IONBF, 0);
    atexit(report_at_exit);
    load_library();
#ifdef _UCRT
    puts("runtime ucrt");
#else
    puts("runtime msvcrt");
#endif
    lk_init(argv[1], NULL, false);
    if (!lk_is_primary_instance()) {
        IPCMsgData request = {"quit", NULL};
        lk_send_msg_request(&request);
        lk_release();
        return 0;
    }
    lk_create_ipc_msg(&quit_msg, "quit", on_quit);
    lk_register_msg(&quit_msg);
    puts("ready");
    if (strcmp(ending, "exit-in-callback") == 0) {
        /* Not in fgets: exit() flushes stdin too, under the lock fgets holds. */
        Sleep(INFINITE);
    }
    wait_for_input_to_end();
    if (strcmp(ending, "abort") == 0) {
        abort();
    } else if (strcmp(ending, "exit-process") == 0) {
        ExitProcess(0);
    }
    return 0; /* "return": without LK_release */
}
