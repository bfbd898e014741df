#!/usr/bin/env python3
"""A single-instance Tk application.

The first launch becomes the primary instance and opens a window that lists
every argument later launches hand to it; its title counts them ("Lonekeep
Tk example: 3 received"), so no other process knows it. A later launch
forwards its command-line arguments to the first one, asks it to present its
window (Lonekeep.LK_activate_primary), and quits with status 0. The first
launch answers that request (Lonekeep.ACTIVATION_HANDLE) by presenting its
window and answering with the window's title, by which the later launch
then asks the desktop to raise it: on desktops that let nobody else raise a
window the application's own request is the one that works, on others the
desktop's.

    python3 single_instance_tk.py &                   first launch: the window
    python3 single_instance_tk.py notes.txt todo.txt  later launch: forwards, quits

A note typed into the field under the list joins it when Return is pressed:
the field is where the keyboard goes, and stays so when a later launch
brings the window back.

For scripts and tests: --print also writes each received argument
("received: TEXT") and each note ("typed: TEXT") to stdout, --quit-after N
closes the window after N requests, --timeout SECONDS after that long;
--confirm asks in a modal dialog ("Add an argument") before it lists each
argument ("asking: TEXT"), as an application asks before it opens a file.
Arguments that begin with "-" go after "--".
"""

import argparse
import os
import signal
import sys
import tkinter as tk
from tkinter import messagebox

import Lonekeep

TITLE = "Lonekeep Tk example"
HANDLE = "argument"
# How long a later launch waits for the first one to present its window.
ACTIVATION_WAIT_MS = 3000


def app_name():
    # One instance per user: the uid in the name keeps two users' lock files
    # and queues apart. LONEKEEP_EXAMPLE_NAME picks another name, so several
    # copies (or tests) can run side by side.
    return os.environ.get("LONEKEEP_EXAMPLE_NAME") or f"org.example.lonekeep-tk-{os.getuid()}"


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    parser.add_argument("arguments", nargs="*", help="handed to the first launch")
    parser.add_argument("--print", dest="print_received", action="store_true",
                        help="also print each received argument to stdout")
    parser.add_argument("--quit-after", type=int, default=0, metavar="N",
                        help="close the window after N requests")
    parser.add_argument("--timeout", type=float, default=0, metavar="SECONDS",
                        help="close the window after this many seconds")
    parser.add_argument("--confirm", action="store_true",
                        help="ask in a dialog before listing each argument")
    return parser.parse_args()


def forward(arguments):
    """Runs in a later launch, inside LK_init, just before the process exits."""
    for argument in arguments:
        Lonekeep.LK_send_msg_request(HANDLE, argument)
    outcome = Lonekeep.LK_activate_primary(ACTIVATION_WAIT_MS)
    print(f"secondary: forwarded {len(arguments)} argument(s) to the running instance")
    if outcome != 1:
        print(f"secondary: the running instance did not take the request to present its window"
              f" (outcome {outcome})", file=sys.stderr)


class RequestWindow:
    """The first launch's window. Lonekeep runs on_argument on the Tk thread,
    from a file handler on its descriptor, so it may touch the widgets; an
    idle window wakes for nothing."""

    def __init__(self, root, dispatch_fd, options):
        self.root = root
        self.options = options
        self.received = 0
        self.closed = False

        root.title(TITLE)
        root.geometry("480x300")
        root.protocol("WM_DELETE_WINDOW", self.close)
        pid = Lonekeep.LK_get_process_id()
        tk.Label(root, anchor="w", justify="left",
                 text=f"First launch (pid {pid}).\nLaunch the program again with arguments:"
                      " they appear below.").pack(fill="x", padx=8, pady=(8, 4))
        self.listbox = tk.Listbox(root)
        self.listbox.pack(fill="both", expand=True, padx=8)
        # A steady cursor: a blinking one would wake the idle window for
        # every blink.
        self.note = tk.Entry(root, insertofftime=0)
        self.note.pack(fill="x", padx=8, pady=(4, 0))
        self.note.bind("<Return>", lambda _event: self.add_note())
        self.note.focus_set()
        tk.Button(root, text="Close", command=self.close).pack(pady=8)

        if options.timeout > 0:
            root.after(int(options.timeout * 1000), self.close)
        root.createfilehandler(dispatch_fd, tk.READABLE, lambda _fd, _mask: Lonekeep.LK_dispatch_pending())
        self.watch_stop_signals()

    def watch_stop_signals(self):
        # Logout and `kill` send SIGTERM, Ctrl+C in the terminal SIGINT.
        # Unhandled, SIGTERM ends the process as a crash does, leaving the
        # lock file and the queue behind; closing the window instead lets
        # mainloop() return and LK_release run as on any other exit.
        # A Python signal handler runs only once Tk's loop returns to Python,
        # and Tk sleeps until a descriptor it watches is readable: the
        # signal module writes to this pipe, which wakes Tk.
        read_end, write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(write_end)
        self.root.createfilehandler(read_end, tk.READABLE, lambda fd, _mask: os.read(fd, 512))
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, lambda _number, _frame: self.close())

    def on_argument(self, request):
        if self.closed:  # the rest of a batch after --quit-after closed the window
            return
        argument = request["msg_data"] or ""
        if self.options.confirm and not self.confirm(argument):
            return
        self.show(argument)
        if 0 < self.options.quit_after <= self.received:
            self.close()

    def confirm(self, argument):
        # A modal dialog inside the callback: later requests wait until it
        # closes (a later launch's request to present the window is taken
        # at once and carried out then).
        if self.options.print_received:
            print(f"asking: {argument}", flush=True)
        return messagebox.askyesno("Add an argument", f"Add {argument}?", parent=self.root)

    def show(self, argument):
        self.received += 1
        self.root.title(f"{TITLE}: {self.received} received")
        self.listbox.insert("end", argument)
        self.listbox.see("end")
        if self.options.print_received:
            # Read back from the list, so the line shows what the window shows.
            print(f"received: {self.listbox.get('end')}", flush=True)

    def add_note(self):
        text = self.note.get()
        self.note.delete(0, "end")
        self.listbox.insert("end", text)
        self.listbox.see("end")
        if self.options.print_received:
            print(f"typed: {text}", flush=True)

    def present(self):
        # Tk has no use for the launch token; asking for the focus directly
        # is what it offers. The focus goes back to the widget that had it
        # last (the note field), not to the toplevel: focus_force() on the
        # toplevel would take the keyboard away from the field until a
        # click. The answer tells the later launch which window to have the
        # desktop raise, where Tk's own request is not enough. Lonekeep ends
        # the launch's busy cursor once this returns.
        if self.closed:
            return
        self.root.deiconify()
        self.root.lift()
        self.root.focus_lastfor().focus_force()
        Lonekeep.LK_reply(self.root.title())
        if self.options.print_received:
            print("presented", flush=True)

    def close(self):
        if not self.closed:
            self.closed = True
            self.root.destroy()


def main():
    options = parse_options()
    # A later launch runs forward() and ends inside this call, with status 0.
    Lonekeep.LK_init(app_name(), lambda: forward(options.arguments), True)

    # From here on callables run only inside LK_dispatch_pending, on this
    # thread: requests that come before the window exists wait for it.
    dispatch_fd = Lonekeep.LK_get_dispatch_fd()
    window = None
    argument_msg = Lonekeep.IPCMsg()
    Lonekeep.LK_create_IPCMsg(argument_msg, HANDLE, lambda request: window.on_argument(request))
    Lonekeep.LK_register_msg(argument_msg)
    # A later launch's LK_activate_primary asks for this: the window presents
    # itself.
    activation_msg = Lonekeep.IPCMsg()
    Lonekeep.LK_create_IPCMsg(activation_msg, Lonekeep.ACTIVATION_HANDLE, lambda _request: window.present())
    Lonekeep.LK_register_msg(activation_msg)

    try:
        root = tk.Tk()
    except tk.TclError as error:
        Lonekeep.LK_release()
        sys.exit(f"single_instance_tk: cannot open a window: {error}")
    window = RequestWindow(root, dispatch_fd, options)
    print(f"primary: waiting for requests (pid {Lonekeep.LK_get_process_id()})", flush=True)
    root.mainloop()

    # The watch goes before LK_release closes the descriptor; the release
    # removes the lock file and the queue, so the next launch is primary.
    root.deletefilehandler(dispatch_fd)
    Lonekeep.LK_release()
    print("primary: stopped", flush=True)


if __name__ == "__main__":
    main()
