"""A primary instance for the benchmark that hands requests to a Tk window
the way the Tk example does, before and after it used the dispatch
descriptor:

    python3 tk_primary.py timer|filehandler NAME

"timer": the callable runs on Lonekeep's dispatcher thread and puts the
request into a queue that a 50 ms Tk timer empties (the example's earlier
way). "filehandler": a Tk file handler on LK_get_dispatch_fd runs
LK_dispatch_pending, so the callable runs on the Tk thread (the example's
way now). The latency is taken on the Tk thread, when the window could show
the request. Speaks as lk_bench_primary does (see primary.c): prints
"ready INIT_NS", answers "latencies" and "stats" on stdin, releases at the
end of input. Needs a DISPLAY.
"""

import os
import queue
import sys
import time
import tkinter as tk

import Lonekeep

POLL_MS = 50


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def main():
    mode, name = sys.argv[1], sys.argv[2]
    latencies = []
    delivered = [0, 0]  # count, time of the last delivery

    def show(request):  # on the Tk thread
        arrived = now_ns()
        latencies.append(arrived - int(request["msg_data"] or arrived))
        delivered[0] += 1
        delivered[1] = arrived

    started = now_ns()
    Lonekeep.LK_init(name, lambda: None, False)
    init_ns = now_ns() - started
    if not Lonekeep.LK_is_primary_instance():
        print("error not primary", flush=True)
        return 1
    root = tk.Tk()
    root.title("Lonekeep benchmark")
    inbox = queue.SimpleQueue()
    bench_msg = Lonekeep.IPCMsg()
    if mode == "timer":
        Lonekeep.LK_create_IPCMsg(bench_msg, "bench", inbox.put)

        def poll():
            while True:
                try:
                    show(inbox.get_nowait())
                except queue.Empty:
                    break
            root.after(POLL_MS, poll)

        root.after(POLL_MS, poll)
    else:
        Lonekeep.LK_create_IPCMsg(bench_msg, "bench", show)
        root.createfilehandler(Lonekeep.LK_get_dispatch_fd(), tk.READABLE,
                               lambda _fd, _mask: Lonekeep.LK_dispatch_pending())
    Lonekeep.LK_register_msg(bench_msg)

    pending = b""

    def on_command(fd, _mask):
        nonlocal pending
        chunk = os.read(fd, 4096)
        if not chunk:
            root.destroy()
            return
        pending += chunk
        while b"\n" in pending:
            command, pending = pending.split(b"\n", 1)
            if command == b"latencies":
                print("latencies", len(latencies), *latencies, flush=True)
                latencies.clear()
            elif command == b"stats":
                print("stats", delivered[0], delivered[1], flush=True)

    root.createfilehandler(sys.stdin.fileno(), tk.READABLE, on_command)
    print(f"ready {init_ns}", flush=True)
    root.mainloop()
    Lonekeep.LK_release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
