"""The Tk launch example (examples/python/launch_tk.py) on a private Xvfb:
a later launch is listed in the first launch's window and answered there."""

import signal

from conftest import ROOT
from test_examples import x_display  # noqa: F401  (the fixture)

LAUNCH_TK = ROOT / "examples" / "python" / "launch_tk.py"


def test_later_launches_are_listed_and_answered_by_the_first(spawn, app_name, x_display, tmp_path):  # noqa: F811
    env = {"DISPLAY": x_display, "WAYLAND_DISPLAY": None, "LONEKEEP_EXAMPLE_NAME": app_name}
    first = spawn("--print", script=LAUNCH_TK, env=env)
    first.wait_for_line("primary: waiting for launches")

    later = spawn("notes.txt", "día 2.txt", script=LAUNCH_TK, env=env, cwd=tmp_path)
    assert later.wait_exit() == 0, later.stderr
    assert later.lines == ["listed 2 file(s) in the running window"]
    assert [first.wait_for_line("listed: ") for _ in range(2)] == \
        [f"listed: {tmp_path}/notes.txt", f"listed: {tmp_path}/día 2.txt"]

    version = spawn("--version", script=LAUNCH_TK, env=env)
    assert version.wait_exit() == 0, version.stderr
    assert version.lines == ["launch_tk 1.0, 2 file(s) listed"]

    first.proc.send_signal(signal.SIGTERM)
    assert first.wait_exit() == 0, first.stderr
    assert first.lines[-1] == "primary: stopped"
