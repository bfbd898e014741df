#!/usr/bin/env python3
"""A Tk application whose later launches are forwarded to the first whole.

The first launch opens a window that lists the files later launches name,
resolved against the folder each later launch ran in. A later launch hands
the first its whole launch (Lonekeep.forward_launch: arguments, folder,
environment), shows what the first prints for it and exits with the status
the first chooses; `--version` is answered by the first launch, from its
state.

    python3 launch_tk.py &                 first launch: the window
    python3 launch_tk.py notes.txt a.txt   later launch: listed there, exits 0
    python3 launch_tk.py --version         the first launch answers

For scripts and tests: --print also writes each listed file to stdout.
"""

import os
import signal
import sys
import tkinter as tk

import Lonekeep

TITLE = "Lonekeep launch example"
VERSION = "1.0"


def app_name():
    # LONEKEEP_EXAMPLE_NAME picks another name, so that tests run side by side.
    return os.environ.get("LONEKEEP_EXAMPLE_NAME") or f"org.example.lonekeep-launch-tk-{os.getuid()}"


class LaunchWindow:
    """The first launch's window. Launches come on the Tk thread, from a file
    handler on Lonekeep's dispatch descriptor, so the handler may touch the
    widgets."""

    def __init__(self, root, dispatch_fd, print_listed):
        self.root = root
        self.print_listed = print_listed
        self.listed = 0
        root.title(TITLE)
        root.geometry("480x300")
        self.listbox = tk.Listbox(root)
        self.listbox.pack(fill="both", expand=True, padx=8, pady=8)
        root.createfilehandler(dispatch_fd, tk.READABLE, lambda _fd, _mask: Lonekeep.LK_dispatch_pending())
        # Ctrl+C and SIGTERM close the window: the signal module's pipe wakes Tk.
        read_end, write_end = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(write_end)
        root.createfilehandler(read_end, tk.READABLE, lambda fd, _mask: os.read(fd, 512))
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, lambda _number, _frame: root.destroy())

    def on_launch(self, launch):
        if launch.argv[1:2] == ["--version"]:
            launch.print(f"launch_tk {VERSION}, {self.listed} file(s) listed\n")
            launch.finish(0)
            return
        names = launch.argv[1:]
        for name in names:
            path = os.path.join(launch.cwd, name)
            self.listed += 1
            self.listbox.insert("end", path)
            if self.print_listed:
                print(f"listed: {path}", flush=True)
        self.root.deiconify()
        self.root.lift()
        launch.print(f"listed {len(names)} file(s) in the running window\n")
        launch.finish(0)


def main():
    Lonekeep.LK_init(app_name(), lambda: None, False)
    if not Lonekeep.LK_is_primary_instance():
        status = Lonekeep.forward_launch()
        if status < 0:
            print("launch_tk: the running instance did not take this launch", file=sys.stderr)
        sys.exit(status if status >= 0 else 1)
    if sys.argv[1:2] == ["--version"]:
        print(f"launch_tk {VERSION}")
        return

    # Launches that come before the window exists wait for it in the queue.
    dispatch_fd = Lonekeep.LK_get_dispatch_fd()
    try:
        root = tk.Tk()
    except tk.TclError as error:
        Lonekeep.LK_release()
        sys.exit(f"launch_tk: cannot open a window: {error}")
    window = LaunchWindow(root, dispatch_fd, "--print" in sys.argv[1:])
    Lonekeep.set_launch_handler(window.on_launch)
    print("primary: waiting for launches", flush=True)
    root.mainloop()
    root.deletefilehandler(dispatch_fd)
    Lonekeep.LK_release()
    print("primary: stopped", flush=True)


if __name__ == "__main__":
    main()
