/*
 * Test fixture: what a launcher's startup-notification monitor sees.
 *
 *   lk_startup_monitor        (DISPLAY names the X server)
 *
 * Listens on the root window for the client messages of the startup
 * notification protocol (_NET_STARTUP_INFO_BEGIN, then _NET_STARTUP_INFO,
 * 20 bytes each, up to a NUL), as a launcher does to show a busy cursor.
 * Prints "ready" once it listens, then each message reassembled per sending
 * window on a line of its own ("new: ID=...", "remove: ID=..."). Ends at
 * the end of its standard input.
 */
#include <X11/Xlib.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define MOST_SENDERS 16
#define MOST_TEXT 4096

struct sender {
    Window window;
    size_t length;
    char text[MOST_TEXT];
};

static struct sender senders[MOST_SENDERS];

/* The message being assembled from window, a new one when begin. */
static struct sender* sender_of(Window window, int begin) {
    struct sender* free_slot = NULL;
    for (int i = 0; i < MOST_SENDERS; ++i) {
        if (senders[i].window == window) {
            if (begin) senders[i].length = 0;
            return &senders[i];
        }
        if (senders[i].window == None && free_slot == NULL) free_slot = &senders[i];
    }
    if (!begin || free_slot == NULL) return NULL;
    free_slot->window = window;
    free_slot->length = 0;
    return free_slot;
}

static void take(struct sender* s, const char* bytes) {
    for (int i = 0; i < 20; ++i) {
        if (bytes[i] == '\0') {
            printf("%.*s\n", (int)s->length, s->text);
            fflush(stdout);
            s->window = None;
            return;
        }
        if (s->length < MOST_TEXT) s->text[s->length++] = bytes[i];
    }
}

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "lk_startup_monitor: cannot open the display\n");
        return 1;
    }
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    /* Senders broadcast to the root with PropertyChangeMask. */
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    XSync(display, False);
    printf("ready\n");
    fflush(stdout);
    struct pollfd watched[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.format != 8) continue;
            const Atom type = event.xclient.message_type;
            if (type != begin && type != more) continue;
            struct sender* s = sender_of(event.xclient.window, type == begin);
            if (s != NULL) take(s, event.xclient.data.b);
        }
        if (poll(watched, 2, -1) < 0) continue;
        char byte;
        if (watched[1].revents != 0 && read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    XCloseDisplay(display);
    return 0;
}
