/*
 * Lonekeep: make a desktop application single-instance on Linux.
 *
 * The first process that calls LK_init under an application name becomes the
 * primary instance. Later processes under the same name (and the same user)
 * are secondary: they can hand the primary named requests with a text
 * payload, ask the desktop to bring a window to the front, and quit.
 *
 * No entry point returns an error code. A call that lacks what it needs (no
 * LK_init yet, a NULL argument) does nothing; read outcomes back with
 * LK_is_loaded, LK_is_primary_instance and LK_get_process_id. Failures
 * that are not the caller's to prevent (memory exhaustion, a thread that
 * cannot start, a random device that cannot be opened, a registration
 * without a handle) leave the entry points as standard C++ exceptions: a C++
 * caller catches them as its own, and in a C program they end the process.
 *
 * Threads: message callbacks run on the primary's dispatcher thread, one at a
 * time, while the library holds its registry lock. A callback must therefore
 * not call LK_register_msg, LK_unregister_msg or LK_release. LK_init and
 * LK_release must not overlap any other entry point.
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
 * Takes the single-instance lock for app_handle ("/tmp/<app_handle>.lock").
 * In the primary it starts the threads that receive requests. In a secondary
 * with quit_immediate true it runs on_quit_callback (if not NULL), releases
 * the library and ends the process with exit status 0: LK_init then does not
 * return. Does nothing when already initialised or when app_handle is NULL.
 */
LK_EXPORT void LK_init(const char* app_handle, AppOnQuitCallback on_quit_callback,
                       bool quit_immediate);

/*
 * Drops the lock (a primary removes its lock file and its request queue),
 * stops the threads and forgets every registration. Harmless when not
 * initialised; LK_init may follow.
 */
LK_EXPORT void LK_release(void);

/* True between a completed LK_init and LK_release. */
LK_EXPORT bool LK_is_loaded(void);

/* True in the primary instance; false in a secondary and before LK_init. */
LK_EXPORT bool LK_is_primary_instance(void);

/*
 * Fills msg_obj with a fresh id (1000 to 9999), msg_handle and callback.
 * msg_handle is not copied. Does nothing if any argument is NULL.
 * Needs no LK_init. Safe to call from several threads.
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
 * second for the queue of a primary that is still starting. Silent: a
 * request that cannot be delivered (no primary, payload over 7168 bytes
 * encoded, queue full for 150 ms) is dropped. Does nothing in the primary.
 */
LK_EXPORT void LK_send_msg_request(IPCMsgData* request);

/* The calling process's id, or -1 before LK_init. */
LK_EXPORT int LK_get_process_id(void);

/*
 * The request a secondary's LK_focus_window sends the primary first. Its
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
 * does.
 */
LK_EXPORT void LK_focus_window(const wchar_t* window_name);

#ifdef __cplusplus
}
#endif

#endif /* LONEKEEP_H */
