"""Primary and secondary instances as real Python processes."""

import pytest

from conftest import TIMEOUT, eventually, lock_path, queue_id

IPC_REPORT = "[Lonekeep Python] Error in IPC callback for handle '"
QUIT_REPORT = "[Lonekeep Python] Error in on_quit_callback:"


def test_requests_reach_the_primary_unchanged(start_primary, run_secondary, token):
    astral = "\U0001f600\U0001d11e\U00010348"
    primary = start_primary("--hold", "--listen", "open", "--listen", "öffnen-é-\U0001f4c2")
    secondary = run_secondary(
        ("open", token),
        ("öffnen-é-\U0001f4c2", f"Grüße {astral} {token}"),
        ("open", None),  # the queue carries no difference between None and ""
        ("open", ""),
        ("unknown", token),  # nobody listens: dropped
        ("open", "last"),
    )
    assert secondary.lines[:3] == ["role secondary", f"pid {secondary.proc.pid}", "loaded True"]

    received = primary.received(5)
    assert [(r["msg_handle"], r["msg_data"]) for r in received] == [
        ("open", token),
        ("öffnen-é-\U0001f4c2", f"Grüße {astral} {token}"),
        ("open", ""),
        ("open", ""),
        ("open", "last"),
    ]
    assert all(r["main_thread"] is False for r in received)
    assert len(received[0]) == 3  # the dict holds msg_handle and msg_data only


def test_callable_errors_are_reported_and_dispatch_goes_on(start_primary, run_secondary, token):
    primary = start_primary("--hold", "--raise", "boom", "--no-params", "bare", "--listen", "open")
    run_secondary(("boom", token), ("bare", "x"), ("open", "after"))
    assert primary.received(1)[0]["msg_data"] == "after"

    primary.stop()
    assert primary.proc.returncode == 0, primary.stderr
    lines = primary.lines
    boom = lines.index(f"{IPC_REPORT} boom ':")
    assert lines[boom + 1] == f"ValueError: {token}"
    bare = lines.index(f"{IPC_REPORT} bare ':")
    assert lines[bare + 1].startswith("TypeError: ")
    assert boom < bare < lines.index(next(line for line in lines if line.startswith("got ")))
    assert primary.stderr == ""


@pytest.mark.parametrize(
    "on_quit, expected_stdout",
    [
        # stdout is a pipe, so block-buffered: without a flush before the
        # library ends the process these lines would be lost.
        ("--on-quit-print", ["on-quit {token}"]),
        ("--on-quit-raise", [QUIT_REPORT, "RuntimeError: {token}"]),
    ],
)
def test_quit_immediate_secondary(start_primary, spawn, app_name, token, on_quit, expected_stdout):
    primary = start_primary("--hold", "--listen", "open")
    secondary = spawn(app_name, "--quit-immediate", on_quit, token, "--send", "open", f'"{token}"')
    assert secondary.wait_exit() == 0
    expected = [line.format(token=token) for line in expected_stdout]
    assert secondary.lines[: len(expected)] == expected  # a traceback may follow
    if on_quit == "--on-quit-print":
        assert secondary.stderr == f"on-quit-stderr {token}\n"

    # Sent from the on-quit callable, before the library was released.
    assert primary.received(1)[0]["msg_data"] == token
    assert lock_path(app_name).exists()  # a secondary leaves the primary's lock file


def test_registering_while_requests_are_dispatched(start_primary, run_secondary):
    primary = start_primary("--hold", "--listen", "open", "--slow-ms", "2", "--churn-until", "40")
    run_secondary(*[("open", str(i)) for i in range(40)])
    assert [r["msg_data"] for r in primary.received(40)] == [str(i) for i in range(40)]
    primary.wait_for_line("churned")
    primary.stop()
    assert primary.proc.returncode == 0
    assert primary.lines[-1] == "released"


def test_primary_exits_cleanly_without_release(start_primary, run_secondary, app_name):
    # The primary returns from its script after the first request, while the
    # dispatcher is busy with the rest: interpreter exit must stop the
    # library first, neither crash nor hang.
    primary = start_primary("--listen", "open", "--slow-ms", "20", "--exit-after", "1")
    run_secondary(*[("open", str(i)) for i in range(40)])
    assert primary.wait_exit(TIMEOUT) == 0
    assert primary.stderr == ""
    assert "exiting" in primary.lines
    # The exit hook released the library like LK_release: lock file and
    # queue are gone.
    assert not lock_path(app_name).exists()
    assert eventually(lambda: queue_id(app_name) == -1)



def test_forked_child_leaves_the_parents_instance_alone(start_primary, run_secondary, app_name):
    # The child's exit runs the module's exit hook on copies of the parent's
    # state: it must neither remove the parent's lock file or queue nor wait
    # for threads that exist only in the parent.
    primary = start_primary("--listen", "open", "--fork-child", "--hold")
    queue = queue_id(app_name)
    assert primary.wait_for_line("child primary") == "child primary False"
    assert primary.wait_for_line("child ") == "child exited 0"
    assert lock_path(app_name).exists()
    assert queue_id(app_name) == queue
    # The parent still keeps its lock file: the child stopped nothing of it.
    lock_path(app_name).unlink()
    assert eventually(lambda: lock_path(app_name).exists())
    run_secondary(("open", "after the fork"))
    assert primary.received(1)[0]["msg_data"] == "after the fork"
    primary.stop()
    assert primary.proc.returncode == 0
