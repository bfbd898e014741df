/*
 * Test fixture, not an example: a GTK 4 primary instance with one window
 * titled TITLE that presents itself when a secondary's LK_focus_window or
 * LK_activate_primary sends LK_ACTIVATION_HANDLE, and answers with TITLE.
 *
 *   lk_gtk_window NAME TITLE
 *
 * Prints on stdout: "shown", "token <payload>" for each activation request
 * (before presenting with it), and "active" / "inactive" as the compositor
 * changes the window's state.
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "Lonekeep.h"

static GtkWindow* the_window;
static const char* the_title;

static void say(const char* what, const char* text) {
    printf(text ? "%s %s\n" : "%s\n", what, text);
    fflush(stdout);
}

/* On GTK's thread. */
static gboolean present_with(gpointer token) {
    say("token", token);
    gtk_window_set_startup_id(the_window, token);
    gtk_window_present(the_window);
    g_free(token);
    return G_SOURCE_REMOVE;
}

/* On Lonekeep's dispatcher thread: only hands the token over, and answers
 * with the title. */
static void on_activation(const IPCMsgData* request) {
    gunichar* title = g_utf8_to_ucs4(the_title, -1, NULL, NULL, NULL);
    if (title) LK_reply((const wchar_t*)title);
    g_free(title);
    const wchar_t* data = request->msg_data ? request->msg_data : L"";
    GString* token = g_string_new(NULL);
    for (const wchar_t* p = data; *p; ++p) g_string_append_unichar(token, (gunichar)*p);
    g_idle_add(present_with, g_string_free(token, FALSE));
}

static void on_active_changed(GObject* window, GParamSpec* property, gpointer data) {
    (void)property;
    (void)data;
    say(gtk_window_is_active(GTK_WINDOW(window)) ? "active" : "inactive", NULL);
}

static void on_activate(GtkApplication* app, gpointer title) {
    the_window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(the_window, title);
    gtk_window_set_default_size(the_window, 320, 200);
    g_signal_connect(the_window, "notify::is-active", G_CALLBACK(on_active_changed), NULL);
    gtk_window_present(the_window);
    say("shown", NULL);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: lk_gtk_window NAME TITLE\n");
        return 2;
    }
    LK_init(argv[1], NULL, true);
    static IPCMsg activation;
    LK_create_IPCMsg(&activation, LK_ACTIVATION_HANDLE, on_activation);
    LK_register_msg(&activation);

    GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
    the_title = argv[2];
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), argv[2]);
    char* no_args[] = {argv[0], NULL};
    const int status = g_application_run(G_APPLICATION(app), 1, no_args);
    g_object_unref(app);
    LK_release();
    return status;
}
