"""The lock where desktops put it to the test: children that outlive their
primary, lock files and folders cleaned away under a running primary, file
systems whose devices /proc/locks names differently."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR, ROOT, TIMEOUT, eventually, lock_path, own_folder, queue_id

TOOL = BUILD_DIR / "tools" / "lonekeep"


def status(name, env=None):
    return subprocess.run([str(TOOL), "status", name], capture_output=True, text=True, timeout=TIMEOUT, env=env)


def test_a_dead_primary_is_dead_whichever_children_keep_running(spawn, start_primary, run_secondary, app_name):
    primary = start_primary("--listen", "open", "--leave-children", "--hold")
    children = [int(pid) for pid in primary.wait_for_line("children ").split()[1:]]
    try:
        primary.proc.kill()
        primary.wait_exit()
        assert status(app_name).returncode == 1

        successor = spawn(app_name, "--listen", "open", "--hold")
        assert successor.wait_for_line("role ") == "role primary"
        successor.wait_for_line("ready")
        run_secondary(("open", "after the crash"))
        assert successor.received(1)[0]["msg_data"] == "after the crash"
    finally:
        for pid in children:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


def replace_with_new_file(path):
    other = path.with_name(path.name + ".new")
    other.touch(mode=0o600)
    os.rename(other, path)


def held_by(name, pid, env=None):
    result = status(name, env)
    return result.returncode == 0 and f"held by pid {pid}" in result.stdout


@pytest.mark.parametrize("change", [lambda path: path.unlink(), replace_with_new_file], ids=["removed", "replaced"])
def test_a_primary_whose_lock_file_is_cleaned_away_restores_it(spawn, start_primary, run_secondary, app_name, change):
    primary = start_primary("--listen", "open", "--hold")
    pid = primary.lines[1].split()[1]
    path = lock_path(app_name)
    change(path)
    assert eventually(lambda: held_by(app_name, pid)), status(app_name).stdout

    run_secondary(("open", "after the cleaning"))
    assert primary.received(1)[0]["msg_data"] == "after the cleaning"


@pytest.mark.alone
def test_a_primary_whose_meeting_folder_is_cleaned_away_restores_it(spawn, run_secondary, app_name):
    env = {"LONEKEEP_TRANSPORT": "socket"}
    tool_env = {**os.environ, **env}
    primary = spawn(app_name, "--listen", "open", "--hold", env=env)
    assert primary.wait_for_line("role ") == "role primary"
    primary.wait_for_line("ready")
    pid = primary.lines[1].split()[1]
    # The primary may put its files back before the folder itself goes.
    shutil.rmtree(own_folder(), ignore_errors=True)
    assert eventually(lambda: held_by(app_name, pid, tool_env) and "a primary listens" in status(app_name, tool_env).stdout)

    secondary = spawn(app_name, "--send", "open", '"after the cleaning"', env=env)
    assert secondary.wait_exit() == 0, secondary.stderr
    assert secondary.lines[0] == "role secondary"
    assert primary.received(1)[0]["msg_data"] == "after the cleaning"


# Each case mounts a file system of its kind over a private /tmp, where the
# lock files and the tool's look then live: "$@" runs there.
MOUNTS = {
    "btrfs": 'truncate -s 128M "$WORK/image" && mkfs.btrfs -q "$WORK/image" && mount -o loop "$WORK/image" /tmp',
    "overlayfs": 'mkdir "$WORK/lower" "$WORK/upper" "$WORK/work" && '
    'mount -t overlay overlay -o "lowerdir=$WORK/lower,upperdir=$WORK/upper,workdir=$WORK/work" /tmp',
}


FS_TYPES = {"btrfs": "btrfs", "overlayfs": "overlay"}


# A checkout under /tmp (a clone in /tmp/x) would vanish under the new
# /tmp: the old /tmp is kept in view at /mnt first, and the checkout's
# folder bound back in its place.
KEEP_OLD_TMP = 'mount -t tmpfs tmpfs /mnt && mkdir /mnt/tmp && mount --bind /tmp /mnt/tmp'
BIND_CHECKOUT_BACK = 'mkdir -p "$CHECKOUT" && mount --bind "/mnt$CHECKOUT" "$CHECKOUT"'


def run_on_private_tmp(kind, work, command):
    steps = [MOUNTS[kind], "chmod 1777 /tmp"]
    checkout = ROOT.resolve()
    if checkout.is_relative_to("/tmp"):
        steps = [KEEP_OLD_TMP, *steps, BIND_CHECKOUT_BACK]
    script = " && ".join(steps) + ' && exec "$@"'
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", *command],
        capture_output=True, text=True, timeout=TIMEOUT * 3,
        env={**os.environ, "WORK": str(work), "CHECKOUT": str(checkout)},
    )


@pytest.mark.parametrize("kind", sorted(MOUNTS))
def test_a_primary_is_seen_alive_on_every_file_system(kind, tmp_path, app_name):
    if os.geteuid() != 0 or shutil.which("unshare") is None or (kind == "btrfs" and not shutil.which("mkfs.btrfs")):
        if os.environ.get("CI") == "true":
            pytest.fail(f"cannot mount {kind} here (needs root, unshare and btrfs-progs)")
        pytest.skip(f"cannot mount {kind} here")
    script = Path(__file__).with_name("lk_liveness_check.py")
    result = run_on_private_tmp(kind, tmp_path, [sys.executable, str(script), app_name])
    assert result.returncode == 0, result.stdout + result.stderr
    report = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    assert report["mounted"] == FS_TYPES[kind], result.stdout
    assert report["status"] == "0", result.stdout
    assert report["answer"] == '[1, "got:waiting"]', result.stdout
    # Reached and answered: without a display there is no window to raise.
    assert report["activated"] != "-1", result.stdout
    assert report["tool-answer"] == "got:from the tool", result.stdout


def test_the_queue_of_a_killed_primary_is_reclaimed_by_the_next(spawn, start_primary, run_secondary, app_name):
    killed = start_primary("--listen", "open", "--hold")
    stale = queue_id(app_name)
    killed.proc.kill()
    killed.wait_exit()
    assert queue_id(app_name) == stale, "a killed primary cannot remove its queue"

    # The next primary proves the queue's receiver dead and takes it over at
    # once, with no request waiting in it, and removes it when it releases.
    successor = start_primary("--listen", "open", "--hold")
    successor.stop()
    assert queue_id(app_name) == -1

    third = start_primary("--listen", "open", "--hold")
    run_secondary(("open", "to the third"))
    assert third.received(1)[0]["msg_data"] == "to the third"


def all_threads_stopped(pid):
    tasks = Path(f"/proc/{pid}/task")
    return all((task / "stat").read_text().rsplit(")", 1)[1].split()[0] == "T" for task in tasks.iterdir())


def test_a_primary_that_does_not_read_is_visible(start_primary, app_name):
    primary = start_primary("--listen", "open", "--hold")
    primary.proc.send_signal(signal.SIGSTOP)
    # A receiver still blocked in its receive would be handed the request.
    assert eventually(lambda: all_threads_stopped(primary.proc.pid))
    try:
        sent = subprocess.run([str(TOOL), "send", app_name, "open", "while stopped"], capture_output=True,
                              text=True, timeout=TIMEOUT)
        assert sent.returncode == 0, sent.stderr
        assert eventually(lambda: "unread:  1 request(s) wait unread since" in status(app_name).stdout), status(
            app_name
        ).stdout
        assert "the primary last read one" in status(app_name).stdout

        again = subprocess.run([str(TOOL), "send", app_name, "open", "still stopped"], capture_output=True,
                               text=True, timeout=TIMEOUT)
        assert again.returncode == 0
        assert again.stderr.startswith("lonekeep: warning: the primary instance of " + app_name +
                                       " is not reading its requests: 1 request(s) wait unread"), again.stderr
    finally:
        primary.proc.send_signal(signal.SIGCONT)
    assert [r["msg_data"] for r in primary.received(2)] == ["while stopped", "still stopped"]


def test_launches_of_one_user_meet_in_one_place_whatever_their_environment(spawn, app_name, tmp_path):
    # Another user's file at the usual place sends this user's launches to a
    # folder of their own; one launch from a desktop session, one from su or
    # cron without XDG_RUNTIME_DIR.
    if os.geteuid() != 0:
        pytest.skip("needs root to plant another user's file")
    squatted = lock_path(app_name)
    squatted.touch(mode=0o600)
    os.chown(squatted, 65534, 65534)
    runtime = tmp_path / "session"
    runtime.mkdir(mode=0o700)
    primary = spawn(app_name, "--listen", "open", "--hold", env={"XDG_RUNTIME_DIR": str(runtime)})
    assert primary.wait_for_line("role ") == "role primary"
    primary.wait_for_line("ready")

    second = spawn(app_name, "--send", "open", '"from cron"', env={"XDG_RUNTIME_DIR": None})
    assert second.wait_exit() == 0, second.stderr
    assert second.lines[0] == "role secondary"
    assert primary.received(1)[0]["msg_data"] == "from cron"
