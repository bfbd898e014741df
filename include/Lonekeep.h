/*
 * Lonekeep: make a desktop application single-instance on Linux and Windows.
 *
 * The first process that calls LK_init under an application name becomes the
 * primary instance. Later processes under the same name (and the same user)
 * are secondary: they can hand the primary named requests with a text
 * payload, ask the desktop to bring a window to the front, and quit.
 *
 * A secondary may also wait for the primary's answer to a request
 * (LK_send_msg_request_wait; in the primary LK_reply, LK_defer_reply and
 * LK_reply_to give it).
 *
 * No entry point returns an error code, but for the outcome of a waiting
 * send. A call that lacks what it needs (no LK_init yet, a NULL argument)
 * does nothing; read outcomes back with LK_is_loaded,
 * LK_is_primary_instance and LK_get_process_id. Failures
 * that are not the caller's to prevent (memory exhaustion, a thread that
 * cannot start, a random device that cannot be opened, a registration
 * without a handle) leave the entry points as standard C++ exceptions: a C++
 * caller catches them as its own, and in a C program they end the process
 * (std::terminate). Which: std::bad_alloc from LK_init, LK_register_msg and
 * LK_focus_window; std::system_error from LK_init (a thread) and
 * LK_get_dispatch_fd or LK_get_dispatch_event; std::runtime_error from the
 * first LK_create_IPCMsg when the system has no random source;
 * std::logic_error from
 * LK_register_msg for a record whose handle is NULL, so a C program sets
 * every record up with LK_create_IPCMsg before registering it.
 * LK_send_msg_request never raises. Calls that break the rules under
 * "Threads" below may hang.
 *
 * Threads: by default message callbacks run on the primary's dispatcher
 * thread, one at a time, while the library holds its registry lock; such a
 * callback must not call LK_register_msg, LK_unregister_msg or LK_release
 * (LK_get_dispatch_fd and LK_dispatch_pending do nothing there). After
 * LK_get_dispatch_fd (LK_get_dispatch_event on Windows) they run instead on
 * the thread that calls LK_dispatch_pending (an event loop), without that
 * lock: there a callback
 * may also register, unregister and release. In either mode a callback may
 * end the process with exit(), and a C++ exception that leaves a callback is
 * caught, reported in one line on stderr, and the next request is
 * dispatched. LK_init and LK_release must not overlap any other entry point,
 * except that LK_release may be called from a callback in
 * LK_dispatch_pending.
 *
 * A child forked from the process that called LK_init is never primary; its
 * LK_release and its exit leave the parent's lock file, queue and threads
 * alone (Linux; Windows has no fork).
 *
 * Wide text (wchar_t) holds one code point per element on Linux and UTF-16
 * on Windows, where a character above U+FFFF takes a surrogate pair and a
 * lone surrogate is no text.
 * LK_reply and LK_defer_reply act on the callback running on the calling
 * thread; LK_reply_to may be called from any thread.
 *
 * Compiles as C11 and as C++17.
 */
#ifndef LONEKEEP_H
#define LONEKEEP_H

#include "common.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Takes the single-instance lock for app_handle: on Linux the file
 * "/tmp/<app_handle>.lock", on Windows a named mutex of the user in the
 * session's Local\ namespace.
 * In the primary it starts the threads that receive requests. In a secondary
 * with quit_immediate true it runs on_quit_callback (if not NULL), releases
 * the library and ends the process with exit status 0: LK_init then does not
 * return. Does nothing when already initialised or when app_handle is NULL.
 * The first call registers an exit handler that releases the library, so a
 * program that ends without LK_release stops the threads before the
 * destructors of its globals built earlier run; it waits at most two seconds
 * for a callback still running, which then ends with the process.
 */
LK_EXPORT void LK_init(const char* app_handle, AppOnQuitCallback on_quit_callback,
                       bool quit_immediate);

/*
 * Drops the lock (a primary removes its lock file and its request queue),
 * stops the threads and forgets every registration. A primary removes the
 * queue first and gives up the lock before it waits for a running callback,
 * so the next primary's requests never go into the old queue. Harmless when
 * not initialised; LK_init may follow.
 */
LK_EXPORT void LK_release(void);

/* True between a completed LK_init and LK_release. */
LK_EXPORT bool LK_is_loaded(void);

/*
 * True in the primary instance; false in a secondary, before LK_init and in
 * a child forked from the primary.
 */
LK_EXPORT bool LK_is_primary_instance(void);

/*
 * Fills msg_obj with a fresh id (1000 to 9999), msg_handle and callback.
 * The id is drawn at random among those no record filled earlier still holds
 * (an id is held until LK_unregister_msg of it). msg_handle is not copied.
 * Does nothing if any argument is NULL. Needs no LK_init. Safe to call from
 * several threads.
 */
LK_EXPORT void LK_create_IPCMsg(IPCMsg* msg_obj, const char* msg_handle,
                                IPCMsgCallback callback);

/*
 * Registers msg_obj's callback for requests named msg_obj->msg_handle (the
 * text is copied). The first registration of a handle stays in force.
 * Requests that arrive during the first second after LK_init wait for their
 * handle to be registered; later ones for an unregistered handle are dropped.
 */
LK_EXPORT void LK_register_msg(IPCMsg* msg_obj);

/* Removes the first registration carrying msg_id, if any. */
LK_EXPORT void LK_unregister_msg(int msg_id);

/*
 * In a secondary, hands request to the primary's queue, waiting up to a
 * second for the queue of a primary that is still starting; on Linux, a
 * secondary that cannot reach the queue (another IPC namespace) hands it to
 * the socket the primary offers beside the queue. A request that cannot be
 * delivered (no primary, over 7168 bytes encoded: handle, UTF-8 payload and
 * 8; queue full for 150 ms, or on Windows the pipe busy for 5 s) is dropped
 * with one line on stderr that says why; the caller cannot tell from the
 * call itself (LK_send_msg_request_wait can). Does nothing in the primary.
 */
LK_EXPORT void LK_send_msg_request(IPCMsgData* request);

/*
 * In a secondary, hands request to the primary like LK_send_msg_request and
 * waits for the primary's answer. timeout_ms bounds the whole call, the wait
 * for a primary that is still starting included; -1 waits as long as the
 * primary lives. A primary that dies is noticed within about 100 ms (on
 * Windows at once: the pipe breaks).
 * Returns:
 *    1  a callback handled the request. *reply (when reply is not NULL)
 *       then holds the answer text, to be freed with LK_free_reply, or
 *       NULL when the callback gave none;
 *    0  the primary received the request, but no callback is registered
 *       for its handle (once the first second after its LK_init is over);
 *   -1  in every other case: no primary; the request could not be sent
 *       (payload over 7160 bytes encoded: the answer's address takes 8 of
 *       the 7168, or the queue full for 150 ms); the primary died or
 *       released before answering; the time ran out; called in the primary
 *       or before LK_init.
 * *reply is NULL whenever the result is not 1. Requests keep their order
 * whether their senders wait or not. Runs on the caller's thread.
 */
LK_EXPORT int LK_send_msg_request_wait(IPCMsgData* request, int timeout_ms, wchar_t** reply);

/* Frees an answer text from LK_send_msg_request_wait; NULL is ignored. */
LK_EXPORT void LK_free_reply(wchar_t* reply);

/*
 * In the primary, inside a message callback: text (NULL: none) answers the
 * request being dispatched on this thread; a later call replaces it, and it
 * goes to the waiting secondary when the callback returns. A callback that
 * never calls LK_reply answers "handled, no text". Texts are cut at a
 * character boundary to at most 7168 bytes of UTF-8; values that are not
 * Unicode scalar values become U+FFFD. Does nothing outside a callback or
 * when nobody waits for the request.
 */
LK_EXPORT void LK_reply(const wchar_t* text);

/*
 * In the primary, inside a message callback: keeps the answer to the
 * request being dispatched open past the callback's return and returns a
 * ticket (> 0) for LK_reply_to; called again in the same callback, returns
 * the same ticket. Returns 0 outside a callback. For a request nobody waits
 * for, the ticket is valid and answering it does nothing.
 */
LK_EXPORT long LK_defer_reply(void);

/*
 * Answers the request behind ticket with text (NULL: none), from any thread
 * at any time. Tickets answered already, unknown or 0 are ignored. At
 * LK_release every ticket still open answers -1 to its secondary.
 */
LK_EXPORT void LK_reply_to(long ticket, const wchar_t* text);

/* The calling process's id, or -1 before LK_init. */
LK_EXPORT int LK_get_process_id(void);

/*
 * Delivery on the application's event loop. In the primary after LK_init,
 * returns a descriptor that polls readable while at least one received
 * request waits to be dispatched (and once more when the second after LK_init
 * ends, if requests wait for a handle nobody registered); watch it for input
 * and call LK_dispatch_pending when it is readable. The first call switches the
 * instance from its dispatcher thread to LK_dispatch_pending until
 * LK_release: a callback still running on the dispatcher thread finishes
 * first, and requests received but not yet dispatched are kept, in order,
 * for LK_dispatch_pending. Later calls return the same descriptor. It is
 * non-blocking and close-on-exec and belongs to the library: only poll it.
 * LK_release closes it, so remove your watch when LK_release has been called
 * (LK_get_dispatch_fd then returns -1). Returns -1 in a secondary, before
 * LK_init, after LK_release, and in a callback on the dispatcher thread, and
 * always on Windows (use LK_get_dispatch_event there). Raises
 * std::system_error when no descriptor can be opened.
 */
LK_EXPORT int LK_get_dispatch_fd(void);

/*
 * Delivery on a Windows event loop: what LK_get_dispatch_fd is on Linux.
 * In the primary after LK_init, returns a manual-reset event (a HANDLE) that
 * is signalled exactly while at least one received request waits to be
 * dispatched; wait for it with MsgWaitForMultipleObjects (or any wait
 * function) and call LK_dispatch_pending when it is signalled. The first
 * call switches the instance to LK_dispatch_pending as LK_get_dispatch_fd
 * does; later calls return the same event. It belongs to the library: only
 * wait for it, never set, reset or close it. LK_release closes it, so stop
 * waiting for it when LK_release has been called. Returns NULL on Linux, in
 * a secondary, before LK_init, after LK_release, and in a callback on the
 * dispatcher thread. Raises std::system_error when no event can be created.
 */
LK_EXPORT void* LK_get_dispatch_event(void);

/*
 * Runs, on the calling thread, the callbacks of the requests that were
 * waiting when it was called, one at a time, in arrival order; requests that
 * arrive meanwhile wait for the next call. Returns how many callbacks ran.
 * While it runs the descriptor is not readable (the event not signalled), so
 * a callback may run a nested event loop (a modal dialog) without that loop
 * calling back in; afterwards the descriptor is readable (the event
 * signalled) exactly while requests still wait.
 * A callback may call LK_register_msg, LK_unregister_msg and LK_release; after
 * LK_release the call returns at once and the rest of its requests are
 * dropped. A C++ exception that leaves a callback is caught and reported in
 * one line on stderr, and the next request runs. Calls from several threads
 * take turns; a call from
 * inside a callback returns 0. In thread dispatch (no LK_get_dispatch_fd or
 * LK_get_dispatch_event yet), in a secondary and before LK_init it does
 * nothing and returns 0.
 */
LK_EXPORT int LK_dispatch_pending(void);

/*
 * The request a secondary's LK_activate_primary and LK_focus_window send the
 * primary. Its
 * payload is the launch token this process was given: XDG_ACTIVATION_TOKEN
 * under Wayland, else DESKTOP_STARTUP_ID, else empty. On GNOME under
 * Wayland nobody but the application itself may raise its window, and only
 * with that token: a primary that registers this handle presents its window
 * with it (GTK: gtk_window_set_startup_id, then gtk_window_present).
 */
#define LK_ACTIVATION_HANDLE "lonekeep.activate"

/*
 * Asks the desktop to bring the window titled exactly window_name to the
 * front. In a secondary it first sends the primary LK_ACTIVATION_HANDLE;
 * then it tries the ways the environment offers: X11 (EWMH), sway,
 * Hyprland, KWin, wmctrl, xdotool, and stops at the first that works.
 * Reports nothing; returns within about five seconds whatever the desktop
 * does. On Windows: the top-level window titled exactly window_name,
 * restored if minimised and made the foreground window, which Windows allows
 * a process the user has just launched (the primary gets that right too, for
 * presenting its own window).
 */
LK_EXPORT void LK_focus_window(const wchar_t* window_name);

/*
 * In a secondary: asks the primary to present its window, without knowing
 * the window's title. Sends LK_ACTIVATION_HANDLE with the launch token as a
 * waiting request (see LK_send_msg_request_wait) and waits at most
 * timeout_ms (-1: as long as the primary lives). The primary's callback
 * presents its window and may answer with that window's title (LK_reply);
 * when it does, the desktop is asked to bring the window so titled to the
 * front, as LK_focus_window does. Returns 1 when the primary handled the
 * request, 0 when it runs but has no callback for LK_ACTIVATION_HANDLE, -1
 * when no primary answered in time, and -1 in the primary and before
 * LK_init. Only when it returns 1 does the primary's window end the launch
 * feedback (DESKTOP_STARTUP_ID); otherwise the secondary ends it on its way
 * out.
 */
LK_EXPORT int LK_activate_primary(int timeout_ms);


/*
 * Forwarding the whole launch. A secondary hands the primary its arguments,
 * its working directory and its environment; the primary prints to the
 * secondary's terminal and chooses its exit status, so that
 * "app --version", "app --list | grep x" and EDITOR="app --wait" work with a
 * running primary. See docs/launch.md.
 */

/* One launch the primary took, from its handler to LK_launch_finish. */
typedef struct LKLaunch LKLaunch;

/* The primary's launch handler. */
typedef void (*LKLaunchCallback)(LKLaunch* launch);

/*
 * In a secondary: hands the primary argv (argc entries, argv[0] included;
 * bytes, on Windows the command line as UTF-8), the working directory and
 * the whole environment, together up to 16 MiB. While the primary works on
 * the launch, what it prints appears on this process's stdout and stderr, in
 * order and as it comes. timeout_ms bounds the wait until the primary takes
 * the launch (a primary still starting included; < 0: as long as the primary
 * lives); once taken, the call waits for the primary's LK_launch_finish for
 * as long as the primary lives. Returns:
 *    0-255  the exit status the primary chose;
 *    -1     no primary took the launch in time, it died or released before
 *           finishing it (noticed at once), the launch is over 16 MiB, or
 *           called in the primary or before LK_init;
 *    -2     the primary does not handle launches: it has no launch handler,
 *           or it is an older build (one too old to answer requests gives
 *           -1 when the time runs out). Fall back to requests.
 * Runs on the caller's thread; LK_release from another thread ends it (-1).
 */
LK_EXPORT int LK_forward_launch(int argc, const char* const* argv, int timeout_ms);

/*
 * In the primary: callback (NULL: none) takes the launches forwarded from
 * now on, for this LK_init and later ones. It runs where message callbacks
 * run (the dispatcher thread, or LK_dispatch_pending in loop dispatch), in
 * order with the requests of the same sender. Launches that arrive during the
 * first second after LK_init wait for a handler as requests wait for their
 * handle. The launch stays open after the handler returns, until
 * LK_launch_finish.
 */
LK_EXPORT void LK_set_launch_handler(LKLaunchCallback callback);

/* The launch's argument count, argv[0] included. */
LK_EXPORT int LK_launch_argc(const LKLaunch* launch);

/*
 * Argument index (0 is the secondary's argv[0]) as the secondary got it:
 * bytes, NUL-terminated (an argument holding a NUL byte ends there). NULL
 * past the last. Valid until LK_launch_finish.
 */
LK_EXPORT const char* LK_launch_argv(const LKLaunch* launch, int index);

/* The secondary's working directory (bytes). Valid until LK_launch_finish. */
LK_EXPORT const char* LK_launch_cwd(const LKLaunch* launch);

/*
 * The value of name in the secondary's environment, NULL when unset. Valid
 * until LK_launch_finish. The environment lives in the primary's memory only.
 */
LK_EXPORT const char* LK_launch_getenv(const LKLaunch* launch, const char* name);

/*
 * Writes text to the secondary's stdout (LK_launch_printerr: stderr), in
 * order with everything printed before on either. Waits while the secondary
 * does not read (its output is a full pipe); does nothing once the secondary
 * has gone or the primary released. From any thread, until
 * LK_launch_finish.
 */
LK_EXPORT void LK_launch_print(LKLaunch* launch, const char* text);
LK_EXPORT void LK_launch_printerr(LKLaunch* launch, const char* text);

/*
 * Ends the launch: the secondary's LK_forward_launch returns exit_status
 * (taken modulo 256, as exit() does). From any thread, in the handler or
 * later (an editor finishes when the document closes); launch is invalid
 * afterwards. Harmless when the secondary has gone. A launch never finished
 * ends with -1 in the secondary as soon as the primary releases or dies.
 */
LK_EXPORT void LK_launch_finish(LKLaunch* launch, int exit_status);

#ifdef __cplusplus
}
#endif

#endif /* LONEKEEP_H */
