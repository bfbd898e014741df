/*
 * A single-instance GtkApplication in C (GTK 4), the way real GTK
 * applications are built.
 *
 * The first launch becomes the primary instance and opens a window that
 * lists every argument later launches hand to it; its title counts them
 * ("Lonekeep GtkApplication example: 3 received"). A later launch forwards
 * its command-line arguments to the first one, asks it to present its window
 * (LK_activate_primary), and quits with status 0 inside LK_init, before
 * GtkApplication ever starts.
 *
 * GApplication has a uniqueness of its own, over D-Bus. Lonekeep decides
 * here, so the application is created with G_APPLICATION_NON_UNIQUE:
 * otherwise two primaries under different Lonekeep names (two users' on one
 * bus, or two copies a test runs side by side) would meet on the bus, and
 * the second would hand its activation to the first and quit. Lonekeep's
 * dispatch descriptor is watched with g_unix_fd_add before
 * g_application_run, which runs the default main context.
 *
 *   ./single_instance_gtkapplication &                   first launch
 *   ./single_instance_gtkapplication notes.txt todo.txt  later launch
 *
 * For scripts and tests: --print writes "window: shown" once the window is
 * on screen, "received: TEXT" for each argument, "typed: TEXT" for each
 * note typed into the field under the list, and "presented" (or "presented
 * with token TOKEN") when an activation request has presented the window;
 * --timeout SECONDS closes the window after that long. Arguments that begin
 * with "-" go after "--".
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

#include <Lonekeep.h>

#define APPLICATION_ID "org.example.LonekeepGtkApplication"
#define TITLE "Lonekeep GtkApplication example"
#define HANDLE "argument"
/* How long a later launch waits for the first one to present its window. */
#define ACTIVATION_WAIT_MS 3000

struct example {
    gboolean print;
    double timeout_s;
    char** arguments; /* NULL-terminated */
    GtkApplication* application;
    GtkWindow* window;
    GtkListBox* list;
    GtkEntry* note;
    int received;
};

/* Lonekeep's callbacks are plain functions: they find the window here. */
static struct example g_example;

static void app_name(char* out, size_t size) {
    const char* chosen = getenv("LONEKEEP_EXAMPLE_NAME");
    if (chosen && *chosen)
        snprintf(out, size, "%s", chosen);
    else
        snprintf(out, size, "org.example.lonekeep-gtkapplication-%ld", (long)getuid());
}

static int parse_options(int argc, char** argv, struct example* example) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else if (strcmp(argv[i], "--print") == 0) {
            example->print = TRUE;
        } else if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            example->timeout_s = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--print] [--timeout SECONDS] [--] [ARGUMENT...]\n", argv[0]);
            return -1;
        }
    }
    example->arguments = argv + i;
    return 0;
}

/* Runs in a later launch, inside LK_init, just before the process exits. */
static void forward_arguments(void) {
    int forwarded = 0;
    for (char** argument = g_example.arguments; *argument; ++argument) {
        gunichar* text = g_utf8_to_ucs4(*argument, -1, NULL, NULL, NULL);
        if (!text) continue;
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

static void append_row(struct example* example, const char* text, const char* what) {
    GtkWidget* label = gtk_label_new(text);
    gtk_list_box_append(example->list, label);
    if (example->print) printf("%s: %s\n", what, gtk_label_get_text(GTK_LABEL(label)));
}

/* Runs on GTK's thread, inside LK_dispatch_pending. */
static void on_argument(const IPCMsgData* request) {
    struct example* example = &g_example;
    if (!example->window) return;
    char* text = g_ucs4_to_utf8((const gunichar*)(request->msg_data ? request->msg_data : L""), -1, NULL, NULL, NULL);
    append_row(example, text ? text : "", "received");
    g_free(text);
    char title[96];
    snprintf(title, sizeof title, "%s: %d received", TITLE, ++example->received);
    gtk_window_set_title(example->window, title);
}

/* Runs on GTK's thread, inside LK_dispatch_pending: presents the window with
 * the later launch's token and answers with the window's title. The window
 * gives the keyboard back to its focus widget, the note field. */
static void on_activation(const IPCMsgData* request) {
    struct example* example = &g_example;
    if (!example->window) return;
    char* token = g_ucs4_to_utf8((const gunichar*)(request->msg_data ? request->msg_data : L""), -1, NULL, NULL, NULL);
    if (token && *token) gtk_window_set_startup_id(example->window, token);
    gtk_window_present(example->window);
    gunichar* title = g_utf8_to_ucs4(gtk_window_get_title(example->window), -1, NULL, NULL, NULL);
    if (title) LK_reply((const wchar_t*)title);
    g_free(title);
    if (example->print) {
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
    return LK_get_dispatch_fd() == -1 ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

static gboolean on_stop(gpointer data) {
    g_application_quit(G_APPLICATION(data));
    return G_SOURCE_CONTINUE;
}

static void on_note_activated(GtkEntry* entry, gpointer data) {
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(entry);
    append_row(data, gtk_entry_buffer_get_text(buffer), "typed");
    gtk_entry_buffer_set_text(buffer, "", 0);
}

static void on_window_mapped(GtkWidget* widget, gpointer data) {
    (void)widget;
    if (((struct example*)data)->print) printf("window: shown\n");
}

static void on_window_destroyed(GtkWidget* widget, gpointer data) {
    (void)widget;
    ((struct example*)data)->window = NULL;
}

/* GApplication's "activate": the first launch's window. Later launches never
 * get this far (they end inside LK_init), so it runs once. */
static void on_activate(GApplication* application, gpointer data) {
    struct example* example = data;
    if (example->window) return;
    example->window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
    gtk_window_set_title(example->window, TITLE);
    gtk_window_set_default_size(example->window, 480, 300);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(scrolled, TRUE);
    example->list = GTK_LIST_BOX(gtk_list_box_new());
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), GTK_WIDGET(example->list));
    gtk_box_append(GTK_BOX(box), scrolled);
    example->note = GTK_ENTRY(gtk_entry_new());
    g_signal_connect(example->note, "activate", G_CALLBACK(on_note_activated), example);
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(example->note));
    gtk_window_set_child(example->window, box);
    gtk_window_set_focus(example->window, GTK_WIDGET(example->note));
    g_signal_connect(example->window, "map", G_CALLBACK(on_window_mapped), example);
    g_signal_connect(example->window, "destroy", G_CALLBACK(on_window_destroyed), example);
    if (example->timeout_s > 0)
        g_timeout_add_once((guint)(example->timeout_s * 1000), (GSourceOnceFunc)g_application_quit, application);
    gtk_window_present(example->window);
    printf("primary: waiting for requests (pid %d)\n", LK_get_process_id());
}

int main(int argc, char** argv) {
    struct example* example = &g_example;
    setlocale(LC_ALL, "");
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (parse_options(argc, argv, example) != 0) return 2;

    char name[256];
    app_name(name, sizeof name);
    /* A later launch runs forward_arguments and exits here with status 0. */
    LK_init(name, forward_arguments, true);

    /* Before g_application_run: it runs the default main context, where
     * g_unix_fd_add puts the watch. */
    const guint dispatch_source = g_unix_fd_add(LK_get_dispatch_fd(), G_IO_IN, on_dispatch_ready, NULL);
    static IPCMsg argument_msg, activation_msg;
    LK_create_IPCMsg(&argument_msg, HANDLE, on_argument);
    LK_register_msg(&argument_msg);
    LK_create_IPCMsg(&activation_msg, LK_ACTIVATION_HANDLE, on_activation);
    LK_register_msg(&activation_msg);

    example->application = gtk_application_new(APPLICATION_ID, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(example->application, "activate", G_CALLBACK(on_activate), example);
    g_unix_signal_add(SIGINT, on_stop, example->application);
    g_unix_signal_add(SIGTERM, on_stop, example->application);
    /* The arguments were Lonekeep's: GApplication sees only the program's
     * name (it would refuse file arguments without G_APPLICATION_HANDLES_OPEN). */
    const int status = g_application_run(G_APPLICATION(example->application), 1, argv);
    g_object_unref(example->application);

    /* The watch goes before LK_release closes the descriptor. */
    g_source_remove(dispatch_source);
    LK_release();
    printf("primary: stopped\n");
    return status;
}
