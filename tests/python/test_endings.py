"""How a Python program ends while a call of the module blocks: a signal
handler that releases the library, exits or raises, and Ctrl+C in every
blocking call."""

import signal

import pytest

from conftest import wait_until_receiving


@pytest.fixture(params=["sysv", "socket"])
def transport(request, monkeypatch):
    """Every process the test starts meets over this transport."""
    monkeypatch.setenv("LONEKEEP_TRANSPORT", request.param)
    return request.param


# A secondary that waits for an answer with a SIGTERM handler installed, the
# way applications clean up on logout or `kill`.
WAIT_WITH_A_HANDLER = """
import json, signal, sys, Lonekeep
name, handling = sys.argv[1:3]

def on_term(signum, frame):
    print("handler", flush=True)
    if handling.startswith("release"):
        Lonekeep.LK_release()
    if handling == "release-exit":
        sys.exit(3)
    if handling == "raise":
        raise RuntimeError("ended by SIGTERM")

signal.signal(signal.SIGTERM, on_term)
Lonekeep.LK_init(name, lambda: None, False)
print("waiting", flush=True)
print("result", json.dumps(Lonekeep.LK_send_msg_request_wait("open", "x", -1)), flush=True)
"""

# handling, how long the primary defers its answer, exit status, last line
HANDLER_CASES = [
    pytest.param("release-exit", 600000, 3, "handler", id="release-then-exit"),
    pytest.param("release", 600000, 0, 'result [-1, null]', id="release-and-return"),
    pytest.param("raise", 600000, 1, "handler", id="raise"),
    # A handler that only returns lets the wait go on: the answer still comes.
    pytest.param("returns", 2000, 0, 'result [1, "ok x"]', id="return"),
]


@pytest.mark.parametrize("handling, defer_ms, status, last_line", HANDLER_CASES)
def test_a_signal_handler_may_release_exit_or_raise_during_a_wait(
        transport, start_primary, spawn, app_name, tmp_path, handling, defer_ms, status, last_line):
    script = tmp_path / "wait_with_a_handler.py"
    script.write_text(WAIT_WITH_A_HANDLER)
    primary = start_primary("--hold", "--listen", "open", "--reply", "ok ", "--defer-ms", str(defer_ms))
    waiting = spawn(app_name, handling, script=script)
    waiting.wait_for_line("waiting")
    primary.wait_for_line("got ")
    waiting.proc.send_signal(signal.SIGTERM)
    assert waiting.wait_exit() == status, waiting.stderr
    assert waiting.lines[-1] == last_line, (waiting.lines, waiting.stderr)
    if handling == "raise":
        assert "RuntimeError: ended by SIGTERM" in waiting.stderr


# A primary whose activation callable does not return until its stdin closes.
STUCK_PRIMARY = """
import sys, threading, Lonekeep
Lonekeep.LK_init(sys.argv[1], lambda: None, False)
stuck = threading.Event()

def on_activate(request):
    print("stuck", flush=True)
    stuck.wait()

msg = Lonekeep.IPCMsg()
Lonekeep.LK_create_IPCMsg(msg, Lonekeep.ACTIVATION_HANDLE, on_activate)
Lonekeep.LK_register_msg(msg)
print("ready", flush=True)
sys.stdin.read()
stuck.set()
Lonekeep.LK_release()
"""

BLOCKING_CALL = """
import sys, Lonekeep
name, call = sys.argv[1:3]
Lonekeep.LK_init(name, lambda: None, False)
print("calling", flush=True)
if call == "activate":
    Lonekeep.LK_activate_primary(-1)
elif call == "focus":
    Lonekeep.LK_focus_window("Lonekeep stuck primary")
else:
    Lonekeep.LK_send_msg_request_wait(Lonekeep.ACTIVATION_HANDLE, "", -1)
print("returned", flush=True)
"""


@pytest.mark.parametrize("call", ["activate", "focus", "wait"])
def test_ctrl_c_ends_a_blocking_call_to_a_stuck_primary(transport, spawn, app_name, tmp_path, monkeypatch, call):
    (tmp_path / "stuck_primary.py").write_text(STUCK_PRIMARY)
    (tmp_path / "blocking_call.py").write_text(BLOCKING_CALL)
    monkeypatch.setenv("DISPLAY", "")  # no desktop to raise a window on
    primary = spawn(app_name, script=tmp_path / "stuck_primary.py")
    primary.wait_for_line("ready")
    wait_until_receiving(app_name)
    secondary = spawn(app_name, call, script=tmp_path / "blocking_call.py")
    secondary.wait_for_line("calling")
    primary.wait_for_line("stuck")
    secondary.proc.send_signal(signal.SIGINT)
    assert secondary.wait_exit() != 0
    assert "KeyboardInterrupt" in secondary.stderr
    assert "returned" not in secondary.lines


# A primary in loop dispatch whose other thread runs a callable that does not
# return; the main thread's LK_dispatch_pending waits for that run to end.
DISPATCH_BEHIND_A_BUSY_THREAD = """
import select, sys, threading, Lonekeep
Lonekeep.LK_init(sys.argv[1], lambda: None, False)
fd = Lonekeep.LK_get_dispatch_fd()
busy, done = threading.Event(), threading.Event()

def on_open(request):
    busy.set()
    done.wait()

msg = Lonekeep.IPCMsg()
Lonekeep.LK_create_IPCMsg(msg, "open", on_open)
Lonekeep.LK_register_msg(msg)

def dispatch_in_a_thread():
    select.select([fd], [], [])
    Lonekeep.LK_dispatch_pending()

threading.Thread(target=dispatch_in_a_thread, daemon=True).start()
print("ready", flush=True)
busy.wait()
print("calling", flush=True)
try:
    Lonekeep.LK_dispatch_pending()
    print("returned", flush=True)
finally:
    done.set()
"""


def test_ctrl_c_ends_a_dispatch_call_waiting_for_another_threads_run(
        transport, spawn, run_secondary, app_name, tmp_path):
    script = tmp_path / "dispatch_behind_a_busy_thread.py"
    script.write_text(DISPATCH_BEHIND_A_BUSY_THREAD)
    primary = spawn(app_name, script=script)
    primary.wait_for_line("ready")
    wait_until_receiving(app_name)
    run_secondary(("open", "x"))
    primary.wait_for_line("calling")
    primary.proc.send_signal(signal.SIGINT)
    assert primary.wait_exit() != 0
    assert "KeyboardInterrupt" in primary.stderr
    assert "returned" not in primary.lines
