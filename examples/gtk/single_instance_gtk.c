/*
 * A single-instance GTK 4 application in C.
 *
 * The first launch becomes the primary instance and opens a window that
 * lists every argument later launches hand to it; its title counts them
 * ("Lonekeep GTK example: 3 received"), so no other process knows it. A
 * later launch forwards its command-line arguments to the first one, asks it
 * to present its window (LK_activate_primary), and quits with status 0.
 * Requests reach the window on GTK's own thread: GLib watches Lonekeep's
 * dispatch descriptor with g_unix_fd_add. The first launch answers the
 * activation request (LK_ACTIVATION_HANDLE) by presenting its window with
 * the launch token it carries, since on GNOME under Wayland only the
 * application itself may raise its window, and only with that token; and it
 * answers with the window's title, by which the later launch has the
 * desktop raise it where the application's own request is not enough.
 *
 *   ./single_instance_gtk &                   first launch: the window
 *   ./single_instance_gtk notes.txt todo.txt  later launch: forwards, quits
 *
 * A note typed into the field under the list joins it when Enter is
 * pressed: the field holds the keyboard, and GTK gives it back the focus
 * whenever the window is presented again.
 *
 * For scripts and tests: --print writes "window: shown" once the window is
 * on screen, "received: TEXT" for each argument, read back from the list
 * in the window, "typed: TEXT" for each note, and "presented" (or "presented with token TOKEN") when an
 * activation request has presented the window; --quit-after N closes the window after N requests,
 * --timeout SECONDS after that long; --confirm asks in a modal dialog ("Add
 * an argument") before it lists each argument ("asking: TEXT"), as an
 * application asks before it opens a file. Arguments that begin with "-" go
 * after "--".
 */
#define _POSIX_C_SOURCE 200809L
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <Lonekeep.h>

#define TITLE "Lonekeep GTK example"
#define HANDLE "argument"
/* How long a later launch waits for the first one to present its window. */
#define ACTIVATION_WAIT_MS 3000

struct options {
    gboolean print;
    gboolean confirm;
    int quit_after;
    double timeout_s;
    char** arguments; /* NULL-terminated */
};

/* The first launch's window. Only GTK's thread touches it: Lonekeep runs
 * on_argument inside LK_dispatch_pending, called from the GLib main loop. */
struct example {
    struct options options;
    GtkWindow* window;
    GtkListBox* list;
    GtkEntry* note;
    int rows; /* arguments and notes in the list */
    int received;
    gboolean done;
};

/* Lonekeep's callbacks are plain functions: they find the window here. */
static struct example g_example;

/* One instance per user: the uid in the name keeps two users' lock files
 * and queues apart. LONEKEEP_EXAMPLE_NAME picks another name, so several
 * copies (or tests) can run side by side. */
static void app_name(char* out, size_t size) {
    const char* chosen = getenv("LONEKEEP_EXAMPLE_NAME");
    if (chosen && *chosen)
        snprintf(out, size, "%s", chosen);
    else
        snprintf(out, size, "org.example.lonekeep-gtk-%ld", (long)getuid());
}

static int parse_options(int argc, char** argv, struct options* options) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else if (strcmp(argv[i], "--print") == 0) {
            options->print = TRUE;
        } else if (strcmp(argv[i], "--confirm") == 0) {
            options->confirm = TRUE;
        } else if (strcmp(argv[i], "--quit-after") == 0 && i + 1 < argc) {
            options->quit_after = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            options->timeout_s = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--print] [--confirm] [--quit-after N] [--timeout SECONDS] [--] [ARGUMENT...]\n",
                    argv[0]);
            return -1;
        }
    }
    options->arguments = argv + i;
    return 0;
}

/* Runs in a later launch, inside LK_init, just before the process exits. */
static void forward_arguments(void) {
    int forwarded = 0;
    for (char** argument = g_example.options.arguments; *argument; ++argument) {
        gunichar* text = g_utf8_to_ucs4(*argument, -1, NULL, NULL, NULL);
        if (!text) {
            fprintf(stderr, "skipped an argument that is not UTF-8\n");
            continue;
        }
        /* wchar_t holds one code point on Linux, as gunichar does. */
        IPCMsgData request = {HANDLE, (const wchar_t*)text};
        LK_send_msg_request(&request);
        g_free(text);
        ++forwarded;
    }
    const int outcome = LK_activate_primary(ACTIVATION_WAIT_MS);
    printf("secondary: forwarded %d argument(s) to the running instance\n", forwarded);
    if (outcome != 1)
        fprintf(stderr, "secondary: the running instance did not take the request to present its window (outcome %d)\n",
                outcome);
}

/* Brings the window to the front. Every path that shows the window goes
 * through here, so this is the one place to hand the desktop an activation
 * token: the launch token of the launch that asked, or NULL. GTK passes it
 * on as the Wayland activation token, or under X11 ends that launch's
 * startup notification and takes the launch time from it (Lonekeep ends
 * the launch's notification as well once the request's callback returns).
 * The keyboard goes back to the window's focus widget, the note field. */
static void present_window(struct example* example, const char* token) {
    if (token && *token) gtk_window_set_startup_id(example->window, token);
    gtk_window_present(example->window);
}

static void close_window(struct example* example) {
    if (example->window) gtk_window_destroy(example->window);
}

/* Appends a row to the list and returns the text it shows, read back from
 * the window. */
static const char* append_row(struct example* example, const char* text) {
    gtk_list_box_append(example->list, gtk_label_new(text));
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(example->list, example->rows++);
    return gtk_label_get_text(GTK_LABEL(gtk_list_box_row_get_child(row)));
}

static void list_argument(struct example* example, const char* text) {
    const char* shown = append_row(example, text);
    ++example->received;
    char title[64];
    snprintf(title, sizeof title, "%s: %d received", TITLE, example->received);
    gtk_window_set_title(example->window, title);
    /* Read back from the list, so the line shows what the window shows. */
    if (example->options.print) printf("received: %s\n", shown);
}

/* Enter in the note field. */
static void on_note_activated(GtkEntry* entry, gpointer data) {
    struct example* example = data;
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(entry);
    const char* shown = append_row(example, gtk_entry_buffer_get_text(buffer));
    if (example->options.print) printf("typed: %s\n", shown);
    gtk_entry_buffer_set_text(buffer, "", 0);
}

/* What the confirmation dialog's buttons answer. */
struct confirmation {
    GtkWindow* dialog;
    int answer; /* -1 while open, then 0 or 1 */
};

static void on_confirm_add(GtkButton* button, gpointer data) {
    (void)button;
    ((struct confirmation*)data)->answer = 1;
}

static void on_confirm_skip(GtkButton* button, gpointer data) {
    (void)button;
    ((struct confirmation*)data)->answer = 0;
}

static gboolean on_confirm_closed(GtkWindow* dialog, gpointer data) {
    (void)dialog;
    ((struct confirmation*)data)->answer = 0;
    return TRUE; /* destroyed below */
}

/* A modal dialog with a loop of its own inside the callback, as GTK 3's
 * gtk_dialog_run ran one: later requests wait until it closes (a later
 * launch's request to present the window is taken at once and carried out
 * then). Return adds. */
static gboolean confirm(struct example* example, const char* text) {
    if (example->options.print) printf("asking: %s\n", text);
    struct confirmation confirmation = {GTK_WINDOW(gtk_window_new()), -1};
    gtk_window_set_title(confirmation.dialog, "Add an argument");
    gtk_window_set_modal(confirmation.dialog, TRUE);
    gtk_window_set_transient_for(confirmation.dialog, example->window);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    char question[512];
    snprintf(question, sizeof question, "Add %s?", text);
    gtk_box_append(GTK_BOX(box), gtk_label_new(question));
    GtkWidget* skip = gtk_button_new_with_label("Skip");
    g_signal_connect(skip, "clicked", G_CALLBACK(on_confirm_skip), &confirmation);
    gtk_box_append(GTK_BOX(box), skip);
    GtkWidget* add = gtk_button_new_with_label("Add");
    g_signal_connect(add, "clicked", G_CALLBACK(on_confirm_add), &confirmation);
    gtk_box_append(GTK_BOX(box), add);
    gtk_window_set_child(confirmation.dialog, box);
    gtk_window_set_default_widget(confirmation.dialog, add);
    gtk_window_set_focus(confirmation.dialog, add);
    g_signal_connect(confirmation.dialog, "close-request", G_CALLBACK(on_confirm_closed), &confirmation);
    gtk_window_present(confirmation.dialog);
    while (confirmation.answer < 0 && !example->done) g_main_context_iteration(NULL, TRUE);
    gtk_window_destroy(confirmation.dialog);
    return confirmation.answer == 1;
}

/* Runs on GTK's thread, inside LK_dispatch_pending. */
static void on_argument(const IPCMsgData* request) {
    struct example* example = &g_example;
    if (!example->window) return; /* the rest of a batch after the window closed */
    const wchar_t* data = request->msg_data ? request->msg_data : L"";
    char* text = g_ucs4_to_utf8((const gunichar*)data, -1, NULL, NULL, NULL);
    const gboolean add = !example->options.confirm || confirm(example, text ? text : "");
    if (add && example->window) list_argument(example, text ? text : ""); /* the window may have closed meanwhile */
    g_free(text);
    if (example->options.quit_after > 0 && example->received >= example->options.quit_after)
        close_window(example);
}

/* Runs on GTK's thread, inside LK_dispatch_pending: the request a later
 * launch's LK_activate_primary sends, with its launch token (perhaps empty)
 * as payload. The answer is the window's title. */
static void on_activation(const IPCMsgData* request) {
    struct example* example = &g_example;
    if (!example->window) return; /* the window has closed meanwhile */
    const wchar_t* data = request->msg_data ? request->msg_data : L"";
    char* token = g_ucs4_to_utf8((const gunichar*)data, -1, NULL, NULL, NULL);
    present_window(example, token);
    gunichar* title = g_utf8_to_ucs4(gtk_window_get_title(example->window), -1, NULL, NULL, NULL);
    if (title) LK_reply((const wchar_t*)title);
    g_free(title);
    if (example->options.print) {
        if (token && *token)
            printf("presented with token %s\n", token);
        else
            printf("presented\n");
    }
    g_free(token);
}

static gboolean on_dispatch_ready(gint fd, GIOCondition condition, gpointer data) {
    (void)fd;
    (void)condition;
    (void)data;
    LK_dispatch_pending();
    /* A callback may have released Lonekeep, which closed the descriptor. */
    return LK_get_dispatch_fd() == -1 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

static gboolean on_stop_signal(gpointer data) {
    close_window(data);
    return G_SOURCE_CONTINUE;
}

static gboolean on_timeout(gpointer data) {
    close_window(data);
    return G_SOURCE_REMOVE;
}

static void on_window_mapped(GtkWidget* widget, gpointer data) {
    (void)widget;
    struct example* example = data;
    if (example->options.print) printf("window: shown\n");
}

static void on_window_destroyed(GtkWidget* widget, gpointer data) {
    (void)widget;
    struct example* example = data;
    example->window = NULL;
    example->done = TRUE;
    g_main_context_wakeup(NULL);
}

static void on_close_clicked(GtkButton* button, gpointer data) {
    (void)button;
    close_window(data);
}

static void build_window(struct example* example) {
    example->window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(example->window, TITLE);
    gtk_window_set_default_size(example->window, 480, 300);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_start(box, 8);
    gtk_widget_set_margin_end(box, 8);
    gtk_widget_set_margin_top(box, 8);
    gtk_widget_set_margin_bottom(box, 8);
    char intro[160];
    snprintf(intro, sizeof intro, "First launch (pid %d).\nLaunch the program again with arguments: they appear below.",
             LK_get_process_id());
    GtkWidget* label = gtk_label_new(intro);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_append(GTK_BOX(box), label);

    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(scrolled, TRUE);
    example->list = GTK_LIST_BOX(gtk_list_box_new());
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), GTK_WIDGET(example->list));
    gtk_box_append(GTK_BOX(box), scrolled);

    example->note = GTK_ENTRY(gtk_entry_new());
    g_signal_connect(example->note, "activate", G_CALLBACK(on_note_activated), example);
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(example->note));

    GtkWidget* close = gtk_button_new_with_label("Close");
    g_signal_connect(close, "clicked", G_CALLBACK(on_close_clicked), example);
    gtk_box_append(GTK_BOX(box), close);

    gtk_window_set_child(example->window, box);
    /* The window keeps its focus widget while it is inactive: presenting it
     * again gives the keyboard back to the field. */
    gtk_window_set_focus(example->window, GTK_WIDGET(example->note));
    g_signal_connect(example->window, "map", G_CALLBACK(on_window_mapped), example);
    g_signal_connect(example->window, "destroy", G_CALLBACK(on_window_destroyed), example);
}

int main(int argc, char** argv) {
    struct example* example = &g_example;
    setlocale(LC_ALL, "");
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (parse_options(argc, argv, &example->options) != 0) return 2;

    char name[256];
    app_name(name, sizeof name);
    /* A later launch runs forward_arguments and exits here with status 0. */
    LK_init(name, forward_arguments, true);

    /* From here on callbacks run only inside LK_dispatch_pending, on this
     * thread: requests that come before the window exists wait for it. */
    const int dispatch_fd = LK_get_dispatch_fd();
    static IPCMsg argument_msg;
    LK_create_IPCMsg(&argument_msg, HANDLE, on_argument);
    LK_register_msg(&argument_msg);
    static IPCMsg activation_msg;
    LK_create_IPCMsg(&activation_msg, LK_ACTIVATION_HANDLE, on_activation);
    LK_register_msg(&activation_msg);

    if (!gtk_init_check()) {
        LK_release();
        fprintf(stderr, "single_instance_gtk: cannot open a window\n");
        return 1;
    }
    build_window(example);
    const guint dispatch_source = g_unix_fd_add(dispatch_fd, G_IO_IN, on_dispatch_ready, example);
    g_unix_signal_add(SIGINT, on_stop_signal, example);
    g_unix_signal_add(SIGTERM, on_stop_signal, example);
    if (example->options.timeout_s > 0)
        g_timeout_add((guint)(example->options.timeout_s * 1000), on_timeout, example);
    present_window(example, NULL);
    printf("primary: waiting for requests (pid %d)\n", LK_get_process_id());

    while (!example->done) g_main_context_iteration(NULL, TRUE);

    /* The watch goes before LK_release closes the descriptor; the release
     * removes the lock file and the queue, so the next launch is primary. */
    g_source_remove(dispatch_source);
    LK_release();
    printf("primary: stopped\n");
    return 0;
}
