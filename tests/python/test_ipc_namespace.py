"""Launches that share the primary's /tmp but not its System V IPC (started
with `unshare --ipc`, in a container, in a sandbox whose own folder they
cannot use): they see the primary's lock but not its queue. They reach the
primary through the socket it offers beside its queue, and when they cannot
reach that either, they say so instead of reporting success."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import APP_SCRIPT, BUILD_DIR, TIMEOUT, eventually, launch_seen_by_peer, own_folder

TOOL = BUILD_DIR / "tools" / "lonekeep"
LAUNCH_PEER = BUILD_DIR / "tests" / "cpp" / "lk_launch_peer"
# `lonekeep launch`'s status when no primary took the launch.
EXIT_LAUNCH_NOT_TAKEN = 69


def other_ipc_namespace():
    """The command prefix that runs a program in an IPC namespace of its own:
    root makes one directly, another user inside a user namespace of its own."""
    return ["unshare", "--ipc"] if os.geteuid() == 0 else ["unshare", "--map-root-user", "--ipc"]


@pytest.fixture(scope="module")
def unshare_works():
    probe = subprocess.run([*other_ipc_namespace(), "true"], capture_output=True, text=True, timeout=TIMEOUT)
    if probe.returncode != 0:
        problem = f"unshare cannot make an IPC namespace here: {probe.stderr.strip()}"
        if os.environ.get("CI") == "true":
            pytest.fail(problem)
        pytest.skip(problem)


# With hide_own_folder, an empty folder is mounted over the user's own folder
# ($HIDDEN) in a mount namespace of the command's own.
HIDE = ["--mount", "--propagation", "private", "sh", "-c", 'mount -t tmpfs -o mode=700 tmpfs "$HIDDEN" && exec "$@"',
        "sh"]


def elsewhere(hide_own_folder):
    return other_ipc_namespace() + (HIDE if hide_own_folder else [])


def launch_elsewhere(spawn, app_name, *options, env=None, hide_own_folder=False):
    unshare, *prefix = elsewhere(hide_own_folder)
    return spawn(*prefix, sys.executable, str(APP_SCRIPT), app_name, *options, executable=unshare, env=env)


def tool_elsewhere(*args, env=None, cwd=None, hide_own_folder=False):
    return subprocess.run([*elsewhere(hide_own_folder), str(TOOL), *args], capture_output=True, text=True,
                          timeout=TIMEOUT, env=env, cwd=cwd)


def test_launch_in_another_ipc_namespace_reaches_the_primary(unshare_works, start_primary, spawn, app_name):
    primary = start_primary("--listen", "open", "--listen", "lonekeep.activate", "--reply", "re:", "--hold")

    plain = launch_elsewhere(spawn, app_name, "--send", "open", json.dumps("plain"))
    assert plain.wait_exit() == 0, plain.stderr
    assert "role secondary" in plain.lines and plain.stderr == ""
    assert primary.received(1)[0]["msg_data"] == "plain"

    waiting = launch_elsewhere(spawn, app_name, "--wait", "open", json.dumps("waits"), str(int(TIMEOUT * 1000)))
    assert waiting.wait_for_line("answer ") == 'answer [1, "re:waits"]'
    assert primary.received(1)[0]["msg_data"] == "waits"

    status = tool_elsewhere("status", app_name)
    assert status.returncode == 0 and "primary: running\n" in status.stdout, status.stdout + status.stderr
    assert f"/{app_name}.queue-socket, a primary listens" in status.stdout, status.stdout
    for args, handle, data, stdout in [
        (["send", app_name, "open", "tool"], "open", "tool", ""),
        (["send", f"--wait={TIMEOUT}", app_name, "open", "tool waits"], "open", "tool waits", "re:tool waits\n"),
        (["activate", app_name], "lonekeep.activate", None, ""),
    ]:
        done = tool_elsewhere(*args)
        assert (done.returncode, done.stdout) == (0, stdout), args + [done.stderr]
        request = primary.received(1)[0]
        assert request["msg_handle"] == handle
        if data is not None:
            assert request["msg_data"] == data


def test_forwarded_launch_in_another_ipc_namespace_reaches_the_primary(unshare_works, spawn, app_name, tmp_path):
    primary = spawn(app_name, "--primary", executable=LAUNCH_PEER)
    assert primary.wait_for_line("role ") == "role primary", primary.stderr
    primary.wait_for_line("ready")
    folder = tmp_path / "a launch folder"
    folder.mkdir()
    env = dict(os.environ, LK_TEST_VALUE="a value = with blanks")
    for status in (0, 7, 255):
        done = tool_elsewhere("launch", app_name, "--", "report", str(status), "two words", env=env, cwd=folder)
        assert (done.returncode, done.stdout, done.stderr) == (status, "reported\n", ""), done.stderr
        assert launch_seen_by_peer(primary, 4) == [
            app_name, "report", str(status), "two words", str(folder), "a value = with blanks"]


def test_launch_that_reaches_neither_queue_nor_socket_says_so(unshare_works, start_primary, spawn, app_name):
    # The user's own folder out of sight too, as in a container that shares
    # /tmp but not that folder: nothing leads it to the primary.
    primary = start_primary("--listen", "open", "--reply", "re:", "--hold")
    env = {"HIDDEN": str(own_folder())}

    plain = launch_elsewhere(spawn, app_name, "--send", "open", json.dumps("lost"), env=env, hide_own_folder=True)
    assert plain.wait_exit() == 0
    lines = plain.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("Lonekeep: request 'open' not delivered: "), lines

    waiting = launch_elsewhere(spawn, app_name, "--wait", "open", json.dumps("lost"), "5000", env=env,
                               hide_own_folder=True)
    assert waiting.wait_for_line("answer ") == "answer [-1, null]"

    sent = tool_elsewhere("send", app_name, "open", "lost", env=dict(os.environ, **env), hide_own_folder=True)
    assert sent.returncode != 0 and sent.stderr.startswith("lonekeep: "), sent.stderr
    launched = tool_elsewhere("launch", app_name, "--", "lost", env=dict(os.environ, **env), hide_own_folder=True)
    assert launched.returncode == EXIT_LAUNCH_NOT_TAKEN and launched.stdout == "", launched.stdout
    lines = launched.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("lonekeep: "), lines
    primary.close_stdin()
    assert primary.wait_exit() == 0
    assert not any(line.startswith("got ") for line in primary.lines), primary.lines


@pytest.mark.alone
def test_socket_beside_the_queue_comes_back_when_its_folder_is_cleaned_away(unshare_works, start_primary, spawn,
                                                                             app_name):
    primary = start_primary("--listen", "open", "--hold")
    socket = own_folder() / f"{app_name}.queue-socket"
    assert socket.exists()
    # The primary may put its files back before the folder itself goes.
    shutil.rmtree(own_folder(), ignore_errors=True)
    assert eventually(lambda: socket.exists()), "the primary did not bind its socket again"

    launch = launch_elsewhere(spawn, app_name, "--send", "open", json.dumps("after the cleaning"))
    assert launch.wait_exit() == 0, launch.stderr
    assert "role secondary" in launch.lines and launch.stderr == ""
    assert primary.received(1)[0]["msg_data"] == "after the cleaning"
