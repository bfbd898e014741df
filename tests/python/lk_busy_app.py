"""A primary whose callable is slow while other things happen in the process,
for the tests of concurrency and shutdown.

    lk_busy_app.py NAME churn COUNT     threads register and unregister messages
                                        while COUNT slow requests are dispatched,
                                        then the main thread releases
    lk_busy_app.py NAME release COUNT   the main thread calls LK_release while
                                        the first callable still runs
    lk_busy_app.py NAME exit COUNT      the script returns, without LK_release,
                                        while the first callable still runs and
                                        threads register and unregister
    lk_busy_app.py NAME exit-daemons COUNT
                                        the same with daemon threads, which
                                        still register and unregister while
                                        the interpreter shuts down

Requests go to the handle "slow"; the callable prints "started I" and
"finished I" around a pause. Other lines: "ready", "releasing", "released",
"exiting", "churn rounds N".
"""

import sys
import threading
import time

import Lonekeep as lk

CHURN_THREADS = 4


def say(line):
    print(line, flush=True)


class Busy:
    def __init__(self, count, pause):
        self.count = count
        self.pause = pause
        self.started = threading.Event()
        self.all_done = threading.Event()
        self.stop_churn = threading.Event()
        self.handled = 0
        self.rounds = 0
        self.rounds_lock = threading.Lock()
        self.threads = []

    def on_slow(self, msg):
        say(f"started {msg['msg_data']}")
        self.started.set()
        time.sleep(self.pause)
        say(f"finished {msg['msg_data']}")
        self.handled += 1
        if self.handled == self.count:
            self.all_done.set()

    def listen(self):
        msg = lk.IPCMsg()
        lk.LK_create_IPCMsg(msg, "slow", self.on_slow)
        lk.LK_register_msg(msg)

    def churn(self, k):
        # Each registration waits for the library's registry lock, which the
        # dispatcher holds while the slow callable runs.
        while not self.stop_churn.is_set():
            msg = lk.IPCMsg()
            lk.LK_create_IPCMsg(msg, f"churn-{k}", self.on_slow)
            lk.LK_register_msg(msg)
            lk.LK_unregister_msg(msg.msg_id)
            with self.rounds_lock:
                self.rounds += 1

    def start_churning(self, daemon=False):
        for k in range(CHURN_THREADS):
            thread = threading.Thread(target=self.churn, args=(k,), daemon=daemon)
            thread.start()
            self.threads.append(thread)

    def stop_churning(self):
        self.stop_churn.set()
        for thread in self.threads:
            thread.join()
        say(f"churn rounds {self.rounds}")


def main():
    name, scenario, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    lk.LK_init(name, lambda: None, False)
    if not lk.LK_is_primary_instance():
        say("role secondary")
        return
    say("role primary")
    busy = Busy(count, pause=0.02 if scenario == "churn" else 0.3)
    busy.listen()
    if scenario != "release":
        busy.start_churning(daemon=scenario == "exit-daemons")
    say("ready")

    if scenario == "churn":
        busy.all_done.wait()
        busy.stop_churning()
    else:
        busy.started.wait()
        if scenario == "exit":
            # The threads are not daemons: the interpreter joins them before
            # its exit hooks run, so they stop first.
            threading.Timer(0.1, busy.stop_churning).start()
        if scenario.startswith("exit"):
            say("exiting")
            return
    say("releasing")
    lk.LK_release()
    say("released")


if __name__ == "__main__":
    main()
