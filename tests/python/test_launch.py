"""Forwarded launches between Python processes: Lonekeep.forward_launch,
set_launch_handler and Launch, over the System V and socket transports."""

import json
import os
import signal
from pathlib import Path

import pytest

LAUNCH_APP = Path(__file__).with_name("lk_launch_app.py")


@pytest.fixture(params=["sysv", "socket"])
def launch_env(request):
    return {"LONEKEEP_TRANSPORT": request.param}


@pytest.fixture
def primary(spawn, app_name, launch_env):
    app = spawn(app_name, "primary", script=LAUNCH_APP, env=launch_env)
    app.wait_for_line("ready")
    return app


def forward(spawn, app_name, launch_env, *args, timeout_ms=30000, extra=None, cwd=None):
    return spawn(app_name, "forward", str(timeout_ms), *args, script=LAUNCH_APP, env={**launch_env, **(extra or {})},
                 cwd=cwd)


def test_launch_round_trips_arguments_cwd_and_environment(primary, spawn, app_name, launch_env, tmp_path):
    folder = tmp_path / "with blanks"
    folder.mkdir()
    undecodable = os.fsdecode(b"caf\xe9")  # surrogateescape
    secondary = forward(spawn, app_name, launch_env, "app", "report", "3", "", undecodable, "día 😀",
                        extra={"LK_TEST_VALUE": "a=b c"}, cwd=folder)
    described = json.loads(secondary.wait_for_line("{"))
    assert secondary.wait_for_line("result ") == "result 3"
    assert secondary.wait_exit() == 0
    assert described["argv"] == ["app", "report", "3", "", "caf\udce9", "día 😀"]
    assert described["cwd"] == str(folder)
    assert described["value"] == "a=b c"
    assert "note" in secondary.stderr
    assert primary.wait_for_line("second finish: ") == "second finish: the launch is finished"


def test_deferred_finish_and_a_dropped_launch(primary, spawn, app_name, launch_env):
    deferred = forward(spawn, app_name, launch_env, "app", "defer", "9")
    assert deferred.wait_for_line("result ") == "result 9"
    dropped = forward(spawn, app_name, launch_env, "app", "drop", timeout_ms=-1)
    assert dropped.wait_for_line("result ") == "result -1"


def test_no_handler_gives_minus_two(spawn, app_name, launch_env):
    # A primary without a launch handler: lk_app.py, the request tests' app.
    plain = spawn(app_name, "--hold", env=launch_env)
    plain.wait_for_line("ready")
    secondary = forward(spawn, app_name, launch_env, "app", "report", "0")
    assert secondary.wait_for_line("result ") == "result -2"


def test_ctrl_c_ends_the_waiting_forward(primary, spawn, app_name, launch_env):
    secondary = forward(spawn, app_name, launch_env, "app", "hold", timeout_ms=-1)
    primary.wait_for_line("taken")
    secondary.proc.send_signal(signal.SIGINT)
    assert secondary.wait_exit() != 0
    assert "KeyboardInterrupt" in secondary.stderr
    # The primary still serves the next launch.
    following = forward(spawn, app_name, launch_env, "app", "report", "0")
    assert following.wait_for_line("result ") == "result 0"
