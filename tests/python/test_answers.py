"""Answers from a Python primary to a Python secondary that waits for them."""

import json
import signal
import subprocess
import sys

import pytest

from conftest import TIMEOUT, TRANSPORTS, child_environment


@pytest.fixture
def run_waiting(spawn, app_name):
    """Runs a secondary of app_name that sends (handle, data) and waits up to
    timeout_ms; returns the (outcome, text) it got and how often its other
    thread ran meanwhile."""

    def run(handle, data, timeout_ms=30000):
        app = spawn(app_name, "--wait", handle, json.dumps(data), str(timeout_ms))
        answer = json.loads(app.wait_for_line("answer ")[len("answer ") :])
        ticks = int(app.wait_for_line("ticks ")[len("ticks ") :])
        assert app.wait_exit() == 0, app.stderr
        return tuple(answer), ticks

    return run


@pytest.mark.parametrize(
    "options, handle, data, expected",
    [
        (["--reply", "opened "], "open", "día \U0001f600", (1, "opened día \U0001f600")),
        ([], "open", "x", (1, None)),  # handled, no text
        (["--reply", ""], "open", None, (1, "")),  # an empty text is a text
        (["--reply", "x"], "unknown", "x", (0, None)),  # no callable for the handle
    ],
)
def test_waiting_send_returns_outcome_and_text(start_primary, run_waiting, options, handle, data, expected):
    start_primary("--hold", "--listen", "open", *options)
    answer, _ = run_waiting(handle, data)
    assert answer == expected


def test_deferred_answer_comes_from_another_thread_and_the_wait_releases_the_gil(start_primary, run_waiting):
    primary = start_primary("--hold", "--listen", "open", "--defer-ms", "1000", "--reply", "closed ")
    answer, ticks = run_waiting("open", "notes.txt")
    assert answer == (1, "closed notes.txt")
    primary.wait_for_line("replied ")
    # The secondary's other thread ran about 100 times during the second.
    assert ticks >= 10


def test_time_out_and_primary_release_give_minus_one(start_primary, spawn, app_name, run_waiting):
    primary = start_primary("--hold", "--listen", "open", "--defer-ms", "600000")
    answer, _ = run_waiting("open", "x", timeout_ms=300)
    assert answer == (-1, None)

    # Without a limit, the wait ends when the primary releases with the
    # ticket still open.
    waiting = spawn(app_name, "--wait", "open", json.dumps("y"), "-1")
    primary.wait_for_line("got ")
    primary.wait_for_line("got ")
    primary.close_stdin()
    assert waiting.wait_for_line("answer ") == "answer [-1, null]"
    assert waiting.wait_exit() == 0, waiting.stderr


def test_reply_calls_outside_a_callable_do_nothing_harmful(lk, primary_here):
    lk.LK_reply("nobody asked")
    lk.LK_reply(None)
    assert lk.LK_defer_reply() == 0
    lk.LK_reply_to(12345, "unknown ticket")
    assert lk.LK_send_msg_request_wait("open", "x", 100) == (-1, None)  # called in the primary
    with pytest.raises(TypeError, match="^LK_send_msg_request_wait: msg_data"):
        lk.LK_send_msg_request_wait("open", 3, 100)
    with pytest.raises(TypeError, match="^LK_reply: text"):
        lk.LK_reply(b"bytes")


def test_callable_registered_under_bytes_that_are_not_utf8_runs(lk, primary_here):
    seen = []
    msg = lk.IPCMsg()
    lk.LK_create_IPCMsg(msg, b"caf\xe9", lambda request: seen.append(request["msg_handle"]))
    lk.LK_register_msg(msg)
    secondary = (
        "import sys, Lonekeep\n"
        "Lonekeep.LK_init(sys.argv[1], lambda: None, False)\n"
        "print(Lonekeep.LK_send_msg_request_wait(b'caf\\xe9', 'x', 30000))\n"
    )
    done = subprocess.run([sys.executable, "-c", secondary, primary_here], env=child_environment(),
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert done.stdout.strip() == "(1, None)", done.stderr
    assert seen == ["caf\udce9"]


@pytest.fixture(params=TRANSPORTS)
def transport(request, monkeypatch):
    """Every process the test starts meets over this transport."""
    monkeypatch.setenv("LONEKEEP_TRANSPORT", request.param)
    return request.param


def test_ctrl_c_ends_a_wait_without_limit(transport, start_primary, spawn, app_name):
    primary = start_primary("--hold", "--listen", "open", "--defer-ms", "600000")
    waiting = spawn(app_name, "--wait", "open", json.dumps("x"), "-1")
    primary.wait_for_line("got ")
    waiting.proc.send_signal(signal.SIGINT)
    assert waiting.wait_exit() != 0
    assert "KeyboardInterrupt" in waiting.stderr


WAIT_IN_A_THREAD = """
import sys, threading, Lonekeep
Lonekeep.LK_init(sys.argv[1], lambda: None, False)
result = []
waiter = threading.Thread(target=lambda: result.append(Lonekeep.LK_send_msg_request_wait("open", "x", -1)),
                          daemon=True)
waiter.start()
print("waiting", flush=True)
sys.stdin.readline()
if sys.argv[2] == "release":
    Lonekeep.LK_release()
    waiter.join()
    print("result", result, flush=True)
"""


@pytest.mark.parametrize("ending", ["release", "exit"])
def test_release_and_exit_end_the_waits_of_other_threads(transport, start_primary, spawn, app_name, tmp_path, ending):
    script = tmp_path / "wait_in_a_thread.py"
    script.write_text(WAIT_IN_A_THREAD)
    primary = start_primary("--hold", "--listen", "open", "--defer-ms", "600000")
    waiting = spawn(app_name, ending, script=script)
    waiting.wait_for_line("waiting")
    primary.wait_for_line("got ")
    waiting.close_stdin()
    if ending == "release":
        assert waiting.wait_for_line("result ") == "result [(-1, None)]"
    assert waiting.wait_exit() == 0, waiting.stderr


STAYING_SECONDARY = """
import sys, Lonekeep
Lonekeep.LK_init(sys.argv[1], lambda: None, False)
print("role", "primary" if Lonekeep.LK_is_primary_instance() else "secondary", flush=True)
for line in sys.stdin:
    print("answer", list(Lonekeep.LK_send_msg_request_wait("open", line.strip(), 30000)), flush=True)
"""


def test_secondary_that_stays_reaches_the_primary_that_followed(start_primary, spawn, app_name, tmp_path):
    script = tmp_path / "staying_secondary.py"
    script.write_text(STAYING_SECONDARY)
    first = start_primary("--hold", "--listen", "open")
    secondary = spawn(app_name, script=script)
    assert secondary.wait_for_line("role ") == "role secondary"

    def ask(data):
        secondary.proc.stdin.write(f"{data}\n".encode())
        secondary.proc.stdin.flush()
        return secondary.wait_for_line("answer ")

    assert ask("one") == "answer [1, None]"
    first.stop()
    second = start_primary("--hold", "--listen", "open")
    assert ask("two") == "answer [1, None]"
    assert second.received(1)[0]["msg_data"] == "two"
