/*
 * A single-instance Win32 program in C.
 *
 * The first launch opens a window that lists the arguments of every later
 * launch, and prints each as a line "open <argument>" too. A later launch
 * hands its arguments to the first, brings the first one's window to the
 * front and exits at once with status 0. Requests are dispatched on the
 * window's own thread: the message loop waits for the library's event
 * beside the window messages (MsgWaitForMultipleObjects), so the callbacks
 * may touch the window directly.
 *
 *   single_instance_win32.exe                 first launch: shows the window
 *   single_instance_win32.exe a.txt "b c.txt" later launch: forwards, exits
 *
 * Closing the window ends the first launch.
 */
/* windows.h first: shellapi.h builds on its types. */
#include <windows.h>

#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>

#include <Lonekeep.h>

#define WINDOW_TITLE L"Lonekeep Windows example"
#define LIST_ID 1

static HWND g_window;
static HWND g_list;

/* One instance per user and session, which the library's names already
 * ensure. LONEKEEP_EXAMPLE_NAME picks another name, so several copies (or
 * tests) can run side by side. */
static const char* app_name(void) {
    const char* chosen = getenv("LONEKEEP_EXAMPLE_NAME");
    return chosen && *chosen ? chosen : "org.example.lonekeep-win32";
}

/* ---- the primary ------------------------------------------------------ */

static void on_open(const IPCMsgData* request) {
    const wchar_t* text = request->msg_data ? request->msg_data : L"";
    SendMessageW(g_list, LB_ADDSTRING, 0, (LPARAM)text);
    printf("open %ls\n", text);
}

/* A later launch asks for the window: it gave this process the right to
 * come forward, which a process in the background does not have. */
static void on_activate(const IPCMsgData* request) {
    (void)request;
    if (IsIconic(g_window)) ShowWindow(g_window, SW_RESTORE);
    SetForegroundWindow(g_window);
}

static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_SIZE:
        MoveWindow(g_list, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

static HWND create_window(HINSTANCE instance) {
    WNDCLASSW window_class = {0};
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursor(NULL, IDC_ARROW);
    window_class.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    window_class.lpszClassName = L"LonekeepExample";
    RegisterClassW(&window_class);
    HWND window = CreateWindowW(L"LonekeepExample", WINDOW_TITLE, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 480, 320, NULL, NULL, instance, NULL);
    g_list = CreateWindowW(L"LISTBOX", NULL, WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0, 480, 320, window,
                           (HMENU)(INT_PTR)LIST_ID, instance, NULL);
    return window;
}

/* Window messages and requests on one thread: the loop sleeps until either
 * comes. */
static int run_message_loop(HANDLE requests_waiting) {
    for (;;) {
        const DWORD woken = MsgWaitForMultipleObjects(1, &requests_waiting, FALSE, INFINITE, QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0) LK_dispatch_pending();
        MSG message;
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) return (int)message.wParam;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

/* ---- a later launch --------------------------------------------------- */

/* Runs inside LK_init in a later launch, just before it exits. The
 * arguments come as the system holds them, in UTF-16. */
static void hand_over(void) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL) return;
    for (int i = 1; i < argc; ++i) {
        IPCMsgData request = {"open", argv[i]};
        LK_send_msg_request(&request);
    }
    LocalFree(argv);
    LK_focus_window(WINDOW_TITLE);
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);     /* each line at once, also into a pipe */
    LK_init(app_name(), hand_over, true); /* a later launch ends here, status 0 */

    g_window = create_window(GetModuleHandleW(NULL));
    if (g_window == NULL) return 1;
    static IPCMsg open_msg;
    static IPCMsg activate_msg;
    LK_create_IPCMsg(&open_msg, "open", on_open);
    LK_create_IPCMsg(&activate_msg, LK_ACTIVATION_HANDLE, on_activate);
    LK_register_msg(&open_msg);
    LK_register_msg(&activate_msg);
    HANDLE requests_waiting = LK_get_dispatch_event();
    ShowWindow(g_window, SW_SHOW);
    printf("ready\n");

    const int status = run_message_loop(requests_waiting);
    LK_release();
    return status;
}
