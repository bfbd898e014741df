"""A primary instance for the benchmark whose callback is a Python callable.

    python3 python_primary.py NAME

Speaks as lk_bench_primary does (see primary.c): prints "ready INIT_NS",
answers "latencies" and "stats" on stdin, releases at the end of input.
"""

import sys
import threading
import time

import Lonekeep


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def main():
    lock = threading.Lock()
    latencies = []
    delivered = [0, 0]  # count, time of the last delivery

    def on_request(request):
        arrived = now_ns()
        sent = int(request["msg_data"] or arrived)
        with lock:
            latencies.append(arrived - sent)
            delivered[0] += 1
            delivered[1] = arrived

    started = now_ns()
    Lonekeep.LK_init(sys.argv[1], lambda: None, False)
    init_ns = now_ns() - started
    if not Lonekeep.LK_is_primary_instance():
        print("error not primary", flush=True)
        return 1
    bench_msg = Lonekeep.IPCMsg()
    Lonekeep.LK_create_IPCMsg(bench_msg, "bench", on_request)
    Lonekeep.LK_register_msg(bench_msg)
    print(f"ready {init_ns}", flush=True)

    for command in sys.stdin:
        with lock:
            if command == "latencies\n":
                print("latencies", len(latencies), *latencies, flush=True)
                latencies.clear()
            elif command == "stats\n":
                print("stats", delivered[0], delivered[1], flush=True)
    Lonekeep.LK_release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
