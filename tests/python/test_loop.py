"""Delivery on the program's own event loop: this test process is the
primary, real secondary processes send to it, and asyncio or Tcl's event
loop dispatches."""

import asyncio
import os
import select
import subprocess
import threading
import time
import tkinter

import pytest

from conftest import BUILD_DIR, TIMEOUT

TOOL = BUILD_DIR / "tools" / "lonekeep"

IPC_REPORT = "[Lonekeep Python] Error in IPC callback for handle '"


def readable(fd):
    return bool(select.select([fd], [], [], 0)[0])


class Loop:
    """Requests as the callables saw them, with the thread that ran each."""

    def __init__(self, lk):
        self.lk = lk
        self.seen = []

    def listen(self, handle, callback=None):
        def receive(msg):
            self.seen.append((msg["msg_data"], threading.get_ident()))
            if callback:
                callback(msg)

        msg = self.lk.IPCMsg()
        self.lk.LK_create_IPCMsg(msg, handle, receive)
        self.lk.LK_register_msg(msg)
        return msg

    def data(self):
        return [data for data, _ in self.seen]


async def dispatch_until(lk, count, seen):
    """Runs asyncio with the descriptor watched until count requests ran."""
    loop = asyncio.get_running_loop()
    fd = lk.LK_get_dispatch_fd()
    arrived = asyncio.Event()

    def dispatch():
        lk.LK_dispatch_pending()
        if len(seen) >= count or lk.LK_get_dispatch_fd() == -1:
            arrived.set()

    loop.add_reader(fd, dispatch)
    try:
        await asyncio.wait_for(arrived.wait(), TIMEOUT)
    finally:
        loop.remove_reader(fd)


def test_asyncio_runs_callables_on_its_thread_in_order(lk, primary_here, run_secondary, capsys, token):
    box = Loop(lk)

    def fail(msg):
        raise ValueError(token)

    box.listen("open")
    box.listen("boom", fail)
    fd = lk.LK_get_dispatch_fd()
    assert fd >= 0 and lk.LK_get_dispatch_fd() == fd
    assert not readable(fd)

    run_secondary(("open", "a"), ("boom", "b"), ("open", "c"), ("open", "d"))
    asyncio.run(dispatch_until(lk, 4, box.seen))
    assert box.data() == ["a", "b", "c", "d"]
    assert {thread for _, thread in box.seen} == {threading.get_ident()}
    assert not readable(fd)

    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"{IPC_REPORT} boom ':"
    assert lines[1].startswith(f"ValueError: {token}")

    lk.LK_release()
    assert lk.LK_get_dispatch_fd() == -1
    assert lk.LK_dispatch_pending() == 0


def test_callable_may_register_unregister_and_release(lk, primary_here, run_secondary):
    box = Loop(lk)
    later = []

    def swap(msg):
        later.append(box.listen("second"))
        lk.LK_unregister_msg(first.msg_id)

    first = box.listen("first", swap)
    box.listen("last", lambda msg: lk.LK_release())
    lk.LK_get_dispatch_fd()

    run_secondary(("first", "1"), ("second", "2"), ("first", "3"), ("last", "4"), ("second", "5"))
    asyncio.run(dispatch_until(lk, 5, box.seen))
    # "first 3" has no registration any more; "second 5" comes after the release.
    assert box.data() == ["1", "2", "4"]
    assert not lk.LK_is_loaded()
    assert lk.LK_get_dispatch_fd() == -1


def test_tcl_file_handler_dispatches(lk, primary_here, run_secondary):
    box = Loop(lk)
    box.listen("open")
    tcl = tkinter.Tcl()  # Tcl's event loop, as Tk runs it, without a display
    timed_out = []
    tcl.after(int(TIMEOUT * 1000), lambda: timed_out.append(True))
    tcl.createfilehandler(lk.LK_get_dispatch_fd(), tkinter.READABLE,
                          lambda fd, mask: lk.LK_dispatch_pending())

    run_secondary(("open", "x"), ("open", "y"))
    while len(box.seen) < 2 and not timed_out:
        tcl.dooneevent()
    tcl.deletefilehandler(lk.LK_get_dispatch_fd())
    assert box.data() == ["x", "y"]
    assert box.seen[0][1] == threading.get_ident()


@pytest.mark.parametrize("ending", [SystemExit, KeyboardInterrupt])
def test_program_ending_exception_leaves_the_dispatch_call_and_keeps_the_rest(lk, primary_here, run_secondary, capsys, ending):
    box = Loop(lk)
    box.listen("open")
    box.listen("quit", lambda msg: (_ for _ in ()).throw(ending("quit")))
    fd = lk.LK_get_dispatch_fd()

    run_secondary(("open", "a"), ("quit", "q"), ("open", "b"))
    deadline = time.monotonic() + TIMEOUT
    with pytest.raises(ending):
        while time.monotonic() < deadline:
            select.select([fd], [], [], 0.5)
            lk.LK_dispatch_pending()
    assert box.data() == ["a", "q"]
    assert readable(fd), "the request after the ending one stays queued"
    assert lk.LK_dispatch_pending() == 1
    assert box.data() == ["a", "q", "b"]
    assert "[Lonekeep Python]" not in capsys.readouterr().out


def test_waiting_send_to_an_unregistered_handle_hears_no_handler_after_the_claim_window(lk, primary_here):
    # Sent right after LK_init, the request waits up to a second for its
    # handle; then the loop must wake to answer "no handler" (status 3)
    # before the tool gives up after 2 s (status 1).
    fd = lk.LK_get_dispatch_fd()
    started = time.monotonic()
    tool = subprocess.Popen([str(TOOL), "send", "--wait=2", primary_here, "nobody", "x"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while tool.poll() is None and time.monotonic() - started < TIMEOUT:
        if select.select([fd], [], [], 0.05)[0]:
            lk.LK_dispatch_pending()
    _, stderr = tool.communicate(timeout=TIMEOUT)
    print(f"lonekeep send --wait answered after {time.monotonic() - started:.2f} s")
    assert tool.returncode == 3, stderr
    assert not readable(fd)
