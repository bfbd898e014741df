/*
 * Lonekeep: types shared by the C interface and its callers.
 *
 * Compiles as C11 and as C++17. Every type here is a plain record that the
 * caller owns; the library copies what it keeps.
 */
#ifndef LONEKEEP_COMMON_H
#define LONEKEEP_COMMON_H

#include <stdint.h>
#include <wchar.h>

#if defined(__GNUC__)
#define LK_EXPORT __attribute__((visibility("default")))
#else
#define LK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A request handed from a secondary instance to the primary.
 * msg_handle: NUL-terminated UTF-8 name of the request.
 * msg_data:   NUL-terminated wide text (one code point per element), or NULL.
 *             A sender may also give a valid UTF-16 surrogate pair, which
 *             travels as the one character it encodes; the primary always
 *             receives one code point per element.
 * A callback sees the record only for the duration of the call.
 */
typedef struct IPCMsgData {
    const char* msg_handle;
    const wchar_t* msg_data;
} IPCMsgData;

/* Runs on the primary's dispatcher thread, once per received request. */
typedef void (*IPCMsgCallback)(const IPCMsgData* request);

/* Runs on the thread that called LK_init, in a secondary that quits at once. */
typedef void (*AppOnQuitCallback)(void);

/*
 * A registration: the callback to run for requests named msg_handle.
 * msg_handle is borrowed, not copied by LK_create_IPCMsg: the text must stay
 * valid while the record is in use (LK_register_msg copies it).
 */
typedef struct IPCMsg {
    int32_t msg_id;
    const char* msg_handle;
    IPCMsgCallback callback;
} IPCMsg;

#ifdef __cplusplus
}
#endif

#endif /* LONEKEEP_COMMON_H */
