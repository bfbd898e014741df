"""Loop dispatch under callbacks that run nested event loops, as modal
dialogs and Tk's update() do, on each toolkit's real loop: a request that
arrives meanwhile must neither spin the loop nor run inside the callback."""

import os
import subprocess
import time

import pytest

from conftest import BUILD_DIR, TIMEOUT

TOOL = BUILD_DIR / "tools" / "lonekeep"
TK_PRIMARY = os.path.join(os.path.dirname(__file__), "lk_nested_tk.py")
# The compiled fixture of each toolkit; the Tk one is a script.
TOOLKITS = {
    "tk": None,
    "glib": BUILD_DIR / "tests" / "cpp" / "lk_nested_glib",
    "qt": BUILD_DIR / "tests" / "cpp" / "lk_nested_qt",
}


def cpu_seconds(pid):
    """User and system time the process has used so far, all threads."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def send(app_name, handle, data):
    result = subprocess.run([str(TOOL), "send", app_name, handle, data],
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr


@pytest.fixture
def start_toolkit_primary(spawn, app_name, request):
    def start(toolkit):
        executable = TOOLKITS[toolkit]
        if executable is None:
            display = request.getfixturevalue("xvfb_display")
            return spawn(app_name, script=TK_PRIMARY, env={"DISPLAY": display, "WAYLAND_DISPLAY": None})
        if not executable.exists():
            message = f"{executable.name} was not built (its toolkit's development files are missing)"
            if os.environ.get("CI") == "true":
                pytest.fail(message)
            pytest.skip(message)
        return spawn(app_name, executable=executable)

    return start


@pytest.mark.parametrize("toolkit", TOOLKITS)
def test_request_during_a_nested_loop_waits_for_the_outer_loop(start_toolkit_primary, app_name, toolkit):
    primary = start_toolkit_primary(toolkit)
    primary.wait_for_line("ready")
    send(app_name, "nest", "")
    primary.wait_for_line("nest: begin")
    send(app_name, "ping", "during")

    # The nested loop sleeps: the descriptor is quiet while the callback runs.
    time.sleep(0.3)  # let the request reach the primary before counting
    before = cpu_seconds(primary.proc.pid)
    time.sleep(1)
    used = cpu_seconds(primary.proc.pid) - before
    print(f"CPU time of the {toolkit} primary in its nested loop over 1 s: {used:.2f} s")

    primary.proc.stdin.write(b"close\n")
    primary.proc.stdin.flush()
    primary.wait_for_line("nest: end")
    primary.wait_for_line("ping during")
    primary.close_stdin()
    assert primary.wait_exit() == 0, primary.stderr
    assert primary.lines == ["ready", "nest: begin", "nest: end", "ping during", "stopped"]
    assert used < 0.2
