"""The lock where desktops put it to the test: children that outlive their
primary, lock files and folders cleaned away under a running primary, file
systems whose devices /proc/locks names differently."""

import os
import signal
import subprocess

from conftest import BUILD_DIR, TIMEOUT, eventually, lock_path, queue_id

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
            os.kill(pid, signal.SIGKILL)
