"""A Lonekeep application in a process of its own, driven by arguments, so
the tests can play primary and secondary instances with real processes.

    lk_app.py NAME [--listen HANDLE]... [--raise HANDLE]... [--no-params HANDLE]...
                   [--slow-ms N] [--churn-until N] [--hold | --exit-after N]
                   [--send HANDLE JSON_DATA]... [--focus TITLE] [--activate TIMEOUT_MS] [--quit-immediate]
                   [--on-quit-print TEXT | --on-quit-raise TEXT] [--fork-child] [--leave-children]
                   [--reply PREFIX] [--defer-ms N] [--wait HANDLE JSON_DATA TIMEOUT_MS]...

Prints one line per event on stdout: "role primary|secondary", "pid N",
"loaded True|False", "ready", "got {json}" for each request a callable
receives, "released". Payloads are JSON (null for None), so any text crosses
the command line and the pipe unchanged.

With --churn-until N a primary registers and unregisters messages on its main
thread, while requests are dispatched, until N have arrived ("churned").
A primary with --hold runs until its stdin closes, then releases the library;
with --exit-after N it returns from the script after N requests without
calling LK_release. With --fork-child a primary forks once it is ready; the
child prints "child primary True|False" and leaves with sys.exit(0), and the
primary prints "child exited STATUS" (or "child hung" after 20 s, when it
kills it) before it goes on. With --leave-children a primary starts two
children that outlive it, as an editor starts a language server: one runs
"sleep" with every descriptor inherited, one is forked and only sleeps; it
prints "children PID PID". A secondary sends its requests (from the on-quit
callable when it quits immediately), asks for the window TITLE with --focus,
asks the primary to present itself with --activate (printing "activated
OUTCOME"), and releases.

Answers: a primary with --reply answers each request with PREFIX followed by
its data; with --defer-ms it defers the answer and gives it from a timer
thread N ms later ("replied"). A secondary with --wait sends and waits, then
prints "answer [OUTCOME, TEXT]" (JSON) and "ticks N", the times a thread of
its own ran meanwhile (it runs only if the wait releases the interpreter
lock).
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

import Lonekeep as lk


def say(line):
    print(line, flush=True)


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("name")
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--raise", dest="raising", action="append", default=[])
    parser.add_argument("--no-params", action="append", default=[])
    parser.add_argument("--slow-ms", type=int, default=0)
    parser.add_argument("--churn-until", type=int, default=0)
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--exit-after", type=int, default=0)
    parser.add_argument("--send", nargs=2, action="append", default=[], metavar=("HANDLE", "JSON"))
    parser.add_argument("--focus")
    parser.add_argument("--activate", type=int)
    parser.add_argument("--quit-immediate", action="store_true")
    parser.add_argument("--on-quit-print")
    parser.add_argument("--on-quit-raise")
    parser.add_argument("--fork-child", action="store_true")
    parser.add_argument("--leave-children", action="store_true")
    parser.add_argument("--reply")
    parser.add_argument("--defer-ms", type=int, default=0)
    parser.add_argument("--wait", nargs=3, action="append", default=[], metavar=("HANDLE", "JSON", "TIMEOUT_MS"))
    return parser.parse_args()


class Primary:
    def __init__(self, args):
        self.args = args
        self.received = 0
        self.enough = threading.Event()
        self.target = args.exit_after or args.churn_until

    def on_request(self, msg):
        if self.args.slow_ms:
            time.sleep(self.args.slow_ms / 1000)
        report = dict(msg, main_thread=threading.current_thread() is threading.main_thread())
        say("got " + json.dumps(report))
        self.answer(msg)
        self.received += 1
        if self.target and self.received >= self.target:
            self.enough.set()

    def answer(self, msg):
        text = None if self.args.reply is None else self.args.reply + (msg["msg_data"] or "")
        if self.args.defer_ms:
            ticket = lk.LK_defer_reply()

            def later():
                lk.LK_reply_to(ticket, text)
                say(f"replied {ticket}")

            threading.Timer(self.args.defer_ms / 1000, later).start()
        elif text is not None:
            lk.LK_reply(text)

    @staticmethod
    def on_raising(msg):
        raise ValueError(msg["msg_data"])

    @staticmethod
    def on_no_params():
        pass

    def register(self, handle, callback):
        msg = lk.IPCMsg()
        lk.LK_create_IPCMsg(msg, handle, callback)
        lk.LK_register_msg(msg)  # the module keeps msg alive from here on

    def churn(self):
        # The dispatcher waits for the interpreter lock while it holds the
        # library's registry lock; these calls wait for the registry lock.
        while not self.enough.is_set():
            msg = lk.IPCMsg()
            lk.LK_create_IPCMsg(msg, "churn", self.on_request)
            lk.LK_register_msg(msg)
            lk.LK_unregister_msg(msg.msg_id)
        say("churned")

    def run(self):
        for handle in self.args.listen:
            self.register(handle, self.on_request)
        for handle in self.args.raising:
            self.register(handle, self.on_raising)
        for handle in self.args.no_params:
            self.register(handle, self.on_no_params)
        say("ready")
        if self.args.fork_child:
            fork_child()
        if self.args.leave_children:
            leave_children()
        if self.args.churn_until:
            self.churn()
        if self.args.exit_after:
            self.enough.wait()
            say("exiting")
            return  # deliberately without LK_release
        if self.args.hold:
            sys.stdin.read()
        lk.LK_release()
        say("released")


def fork_child():
    pid = os.fork()
    if pid == 0:
        say(f"child primary {lk.LK_is_primary_instance()}")
        sys.exit(0)  # the interpreter's and the library's exit hooks run
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            say(f"child exited {os.waitstatus_to_exitcode(status)}")
            return
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    say("child hung")


def leave_children():
    # close_fds=False: as a C program's fork and exec would, the program gets
    # every descriptor that is not close-on-exec. Neither child keeps the
    # output pipes, whose end the test waits for.
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    program = subprocess.Popen(["sleep", "120"], close_fds=False, **quiet)
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        time.sleep(120)
        os._exit(0)
    say(f"children {program.pid} {pid}")


def send_all(requests):
    for handle, data in requests:
        lk.LK_send_msg_request(handle, json.loads(data))


def wait_all(waits):
    for handle, data, timeout_ms in waits:
        ticks = 0
        done = threading.Event()

        def tick():
            nonlocal ticks
            while not done.wait(0.01):
                ticks += 1

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            result = lk.LK_send_msg_request_wait(handle, json.loads(data), int(timeout_ms))
        finally:
            done.set()
            ticker.join()
        say("answer " + json.dumps(result))
        say(f"ticks {ticks}")


def send_and_focus(args):
    send_all(args.send)
    if args.focus is not None:
        lk.LK_focus_window(args.focus)
    if args.activate is not None:
        say(f"activated {lk.LK_activate_primary(args.activate)}")


def on_quit(args):
    send_and_focus(args)
    if args.on_quit_print is not None:
        # No flush: the module must flush before the library ends the process.
        print("on-quit", args.on_quit_print)
        print("on-quit-stderr", args.on_quit_print, file=sys.stderr)
    if args.on_quit_raise is not None:
        raise RuntimeError(args.on_quit_raise)


def main():
    args = parse_args()
    lk.LK_init(args.name, lambda: on_quit(args), args.quit_immediate)
    primary = lk.LK_is_primary_instance()
    say("role " + ("primary" if primary else "secondary"))
    say(f"pid {lk.LK_get_process_id()}")
    say(f"loaded {lk.LK_is_loaded()}")
    if primary:
        Primary(args).run()
        return
    send_and_focus(args)
    wait_all(args.wait)
    lk.LK_release()
    say("released")


if __name__ == "__main__":
    main()
