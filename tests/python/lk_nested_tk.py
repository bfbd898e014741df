"""Test fixture, not an example: a primary in loop dispatch on Tk, through
the file handler docs/threads.md shows, whose "nest" callback runs nested
loops as an application's dialogs do.

    python3 lk_nested_tk.py NAME

Prints "ready" once it listens; "nest: begin" when the "nest" request's
callback opens a dialog and waits for it (wait_window) until "close" comes
on stdin, then calls update() and prints "nest: end"; "ping DATA" for each
"ping" request. Ends at the end of stdin and prints "stopped". Needs DISPLAY.
"""

import os
import sys
import tkinter as tk

import Lonekeep


def main():
    Lonekeep.LK_init(sys.argv[1], lambda: None, False)
    if not Lonekeep.LK_is_primary_instance():
        sys.exit("lk_nested_tk: another primary runs")
    root = tk.Tk()
    dialogs = []

    def nest(_request):
        print("nest: begin", flush=True)
        dialog = tk.Toplevel(root)
        dialogs.append(dialog)
        dialog.wait_window()
        root.update()
        print("nest: end", flush=True)

    def ping(request):
        print("ping", request["msg_data"], flush=True)

    def read_stdin(fd, _mask):
        text = os.read(fd, 256)
        if not text:
            root.deletefilehandler(fd)
            root.quit()
        if b"close" in text or not text:
            while dialogs:
                dialogs.pop().destroy()

    messages = []
    for handle, callback in (("nest", nest), ("ping", ping)):
        msg = Lonekeep.IPCMsg()
        Lonekeep.LK_create_IPCMsg(msg, handle, callback)
        Lonekeep.LK_register_msg(msg)
        messages.append(msg)
    root.createfilehandler(Lonekeep.LK_get_dispatch_fd(), tk.READABLE,
                           lambda _fd, _mask: Lonekeep.LK_dispatch_pending())
    root.createfilehandler(sys.stdin.fileno(), tk.READABLE, read_stdin)
    print("ready", flush=True)
    root.mainloop()
    root.deletefilehandler(Lonekeep.LK_get_dispatch_fd())
    Lonekeep.LK_release()
    print("stopped", flush=True)


if __name__ == "__main__":
    main()
