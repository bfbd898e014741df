#!/usr/bin/env python3
"""A single-instance asyncio program.

The first launch becomes the primary instance and prints every argument that
later launches forward to it, until Ctrl+C (SIGINT) or SIGTERM. A later
launch hands its command-line arguments to the first one, asks it to come to
the front (Lonekeep.LK_activate_primary: a program with a window presents it
and answers with its title), and quits with status 0.

    python3 single_instance_asyncio.py &                   first launch: waits
    python3 single_instance_asyncio.py notes.txt todo.txt  later launch: forwards, quits

For scripts and tests: --quit-after N stops after N requests. Arguments that
begin with "-" go after "--".
"""

import argparse
import asyncio
import os
import signal

import Lonekeep

HANDLE = "argument"


def app_name():
    # One instance per user: the uid in the name keeps two users' lock files
    # and queues apart. LONEKEEP_EXAMPLE_NAME picks another name, so several
    # copies (or tests) can run side by side.
    return os.environ.get("LONEKEEP_EXAMPLE_NAME") or f"org.example.lonekeep-asyncio-{os.getuid()}"


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    parser.add_argument("arguments", nargs="*", help="handed to the first launch")
    parser.add_argument("--quit-after", type=int, default=0, metavar="N",
                        help="stop after N requests")
    return parser.parse_args()


def forward(arguments):
    """Runs in a later launch, inside LK_init, just before the process exits."""
    for argument in arguments:
        Lonekeep.LK_send_msg_request(HANDLE, argument)
    Lonekeep.LK_activate_primary(3000)
    print(f"secondary: forwarded {len(arguments)} argument(s) to the running instance")


async def serve(options):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    received = 0

    # Runs on the event loop's thread, inside LK_dispatch_pending: it may
    # use the loop and every object the program's coroutines use.
    def on_argument(request):
        nonlocal received
        received += 1
        print(f"received: {request['msg_data'] or ''}", flush=True)
        if 0 < options.quit_after <= received:
            stop.set()

    argument_msg = Lonekeep.IPCMsg()
    Lonekeep.LK_create_IPCMsg(argument_msg, HANDLE, on_argument)
    Lonekeep.LK_register_msg(argument_msg)
    # A later launch asks to be shown the running one. Without a window
    # there is nothing to present: it says so, and answers without a title.
    activation_msg = Lonekeep.IPCMsg()
    Lonekeep.LK_create_IPCMsg(activation_msg, Lonekeep.ACTIVATION_HANDLE,
                              lambda _request: print("activated by a later launch", flush=True))
    Lonekeep.LK_register_msg(activation_msg)

    dispatch_fd = Lonekeep.LK_get_dispatch_fd()
    loop.add_reader(dispatch_fd, Lonekeep.LK_dispatch_pending)
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, stop.set)
    print(f"primary: waiting for requests (pid {Lonekeep.LK_get_process_id()})", flush=True)
    await stop.wait()
    # The reader goes before LK_release closes the descriptor.
    loop.remove_reader(dispatch_fd)


def main():
    options = parse_options()
    # A later launch runs forward() and ends inside this call, with status 0.
    Lonekeep.LK_init(app_name(), lambda: forward(options.arguments), True)
    # From here on callables run only inside LK_dispatch_pending: requests
    # that come before the loop runs wait for it.
    Lonekeep.LK_get_dispatch_fd()
    try:
        asyncio.run(serve(options))
    finally:
        # Removes the lock file and the queue, so the next launch is primary.
        Lonekeep.LK_release()
    print("primary: stopped", flush=True)


if __name__ == "__main__":
    main()
