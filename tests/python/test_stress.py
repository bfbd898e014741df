"""Concurrency and shutdown in a Python primary: registrations from several
threads, LK_release and interpreter exit while a callable runs. Each case must
end with exit status 0, without a deadlock (the timeouts) or a crash."""

from pathlib import Path

import pytest

from conftest import TIMEOUT, eventually, lock_path, queue_id, wait_until_receiving

BUSY_APP = Path(__file__).with_name("lk_busy_app.py")


def start_busy(spawn, app_name, scenario, count):
    app = spawn(app_name, scenario, str(count), script=BUSY_APP)
    assert app.wait_for_line("role ") == "role primary"
    app.wait_for_line("ready")
    wait_until_receiving(app_name)
    return app


def numbered(lines, prefix):
    return [int(line.split()[1]) for line in lines if line.startswith(prefix)]


def assert_clean_exit(app, app_name):
    assert app.wait_exit(TIMEOUT) == 0, app.stderr
    assert app.stderr == ""
    assert not lock_path(app_name).exists()
    assert eventually(lambda: queue_id(app_name) == -1)


def test_threads_register_and_unregister_while_a_slow_callable_runs(spawn, app_name, run_secondary):
    count = 30
    primary = start_busy(spawn, app_name, "churn", count)
    run_secondary(*[("slow", str(i)) for i in range(count)])

    primary.wait_for_line("released")
    assert_clean_exit(primary, app_name)
    assert numbered(primary.lines, "finished ") == list(range(count))
    rounds = next(line for line in primary.lines if line.startswith("churn rounds "))
    assert int(rounds.split()[-1]) > 0, "the threads never got a registration through"


def test_release_from_the_main_thread_while_a_callable_runs(spawn, app_name, run_secondary):
    primary = start_busy(spawn, app_name, "release", 5)
    run_secondary(*[("slow", str(i)) for i in range(5)])

    primary.wait_for_line("released")
    assert_clean_exit(primary, app_name)
    lines = primary.lines
    # LK_release waits for the running callable; nothing starts after it.
    assert lines.index("started 0") < lines.index("releasing") < lines.index("finished 0")
    assert lines.index("finished 0") < lines.index("released")
    assert all(not line.startswith("started ") for line in lines[lines.index("released") :])


@pytest.mark.parametrize("scenario", ["exit", "exit-daemons"])
def test_interpreter_exit_without_release_while_requests_are_pending(spawn, app_name, run_secondary, scenario):
    # With daemon threads, registrations are still under way while the exit
    # hook releases the library and the interpreter finalises.
    primary = start_busy(spawn, app_name, scenario, 8)
    run_secondary(*[("slow", str(i)) for i in range(8)])

    primary.wait_for_line("exiting")
    assert_clean_exit(primary, app_name)
    started, finished = numbered(primary.lines, "started "), numbered(primary.lines, "finished ")
    assert started == finished, "every callable that started ran to its end"
