#!/usr/bin/env python3
"""A single-instance Tk application.

The first launch becomes the primary instance and opens a window titled
"Lonekeep Tk example" that lists every argument later launches hand to it.
A later launch forwards its command-line arguments to the first one, asks
the desktop to bring that window to the front, and quits with status 0. The
first launch also answers Lonekeep.ACTIVATION_HANDLE, which that request
sends first, by presenting its window itself: on desktops that let nobody
else raise a window, the application's own request is the one that works.

    python3 single_instance_tk.py &                   first launch: the window
    python3 single_instance_tk.py notes.txt todo.txt  later launch: forwards, quits

For scripts and tests: --print also writes each received argument to stdout,
--quit-after N closes the window after N requests, --timeout SECONDS after
that long. Arguments that begin with "-" go after "--".
"""

import argparse
import os
import queue
import signal
import sys
import tkinter as tk

import Lonekeep

TITLE = "Lonekeep Tk example"
HANDLE = "argument"
PRESENT = "present"
POLL_MS = 50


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
    return parser.parse_args()


def forward(arguments):
    """Runs in a later launch, inside LK_init, just before the process exits."""
    for argument in arguments:
        Lonekeep.LK_send_msg_request(HANDLE, argument)
    Lonekeep.LK_focus_window(TITLE)
    print(f"secondary: forwarded {len(arguments)} argument(s) to the running instance")


class RequestWindow:
    """The first launch's window. Only the Tk thread touches it: Lonekeep's
    callback puts arguments into inbox, and poll() takes them out."""

    def __init__(self, root, inbox, options):
        self.root = root
        self.inbox = inbox
        self.options = options
        self.received = 0
        self.stop_requested = False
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
        tk.Button(root, text="Close", command=self.close).pack(pady=8)

        if options.timeout > 0:
            root.after(int(options.timeout * 1000), self.close)
        root.after(POLL_MS, self.poll)

    def request_stop(self, _signal_number=None, _frame=None):
        # A signal handler must not touch Tk either; poll() acts on the flag.
        self.stop_requested = True

    def poll(self):
        while True:
            try:
                kind, text = self.inbox.get_nowait()
            except queue.Empty:
                break
            if kind == PRESENT:
                self.present()
            else:
                self.show(text)
        quota_reached = 0 < self.options.quit_after <= self.received
        if self.stop_requested or quota_reached:
            self.close()
        elif not self.closed:
            self.root.after(POLL_MS, self.poll)

    def show(self, argument):
        self.received += 1
        self.listbox.insert("end", argument)
        self.listbox.see("end")
        if self.options.print_received:
            print(f"received: {argument}", flush=True)

    def present(self):
        # Tk has no use for the launch token; asking for the focus directly
        # is what it offers.
        self.root.deiconify()
        self.root.lift()
        self.root.focus_force()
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

    # Runs on Lonekeep's dispatcher thread, not on Tk's: it only hands the
    # text over. Registered before the window exists, since requests for a
    # handle nobody has registered are dropped.
    inbox = queue.SimpleQueue()

    def on_argument(request):
        inbox.put((HANDLE, request["msg_data"] or ""))

    def on_activation(request):
        inbox.put((PRESENT, request["msg_data"] or ""))

    argument_msg = Lonekeep.IPCMsg()
    Lonekeep.LK_create_IPCMsg(argument_msg, HANDLE, on_argument)
    Lonekeep.LK_register_msg(argument_msg)
    activation_msg = Lonekeep.IPCMsg()
    Lonekeep.LK_create_IPCMsg(activation_msg, Lonekeep.ACTIVATION_HANDLE, on_activation)
    Lonekeep.LK_register_msg(activation_msg)

    try:
        root = tk.Tk()
    except tk.TclError as error:
        Lonekeep.LK_release()
        sys.exit(f"single_instance_tk: cannot open a window: {error}")
    window = RequestWindow(root, inbox, options)
    signal.signal(signal.SIGINT, window.request_stop)
    signal.signal(signal.SIGTERM, window.request_stop)
    print(f"primary: waiting for requests (pid {Lonekeep.LK_get_process_id()})", flush=True)
    root.mainloop()

    # Removes the lock file and the queue, so the next launch is primary.
    Lonekeep.LK_release()
    print("primary: stopped", flush=True)


if __name__ == "__main__":
    main()
