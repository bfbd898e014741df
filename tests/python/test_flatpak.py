"""Single instance inside a real Flatpak: the app installed with
`flatpak --user install` for a test user and started with `flatpak run`, with
the finish-args docs/packaging.md recommends and with `--share=ipc` on top
(flatpak_sandbox.py sets it all up). Each `flatpak run` is a sandbox of its
own: its own PID and IPC namespaces, the app's /tmp shared, the app's folder
mounted at /run/flatpak/app/<id> and reached through a link."""

import os
import signal
import subprocess

import pytest

import flatpak_sandbox
from conftest import BUILD_DIR, ROOT, TIMEOUT, descendant_named, eventually

PEER = "lk_peer"


@pytest.fixture(scope="module")
def flatpak():
    problem = flatpak_sandbox.problem()
    sandbox = flatpak_sandbox.FlatpakSandbox(BUILD_DIR, ROOT)
    if problem is None:
        try:
            sandbox.start()
        except RuntimeError as error:
            problem = str(error)
    if problem is not None:
        sandbox.stop()
        if os.environ.get("CI") == "true":
            pytest.fail(problem)
        pytest.skip(problem)
    yield sandbox
    sandbox.stop()


@pytest.fixture(params=list(flatpak_sandbox.APPS))
def app(request, flatpak, spawn, app_name):
    """One of the installed apps, with ways to start its launches."""
    launches = App(flatpak, request.param, spawn, app_name)
    yield launches
    for leftover in ("lock", "socket"):
        (flatpak.app_folder_on_host(request.param) / f"{app_name}.{leftover}").unlink(missing_ok=True)


class App:
    def __init__(self, flatpak, key, spawn, name):
        self.flatpak, self.key, self.spawn, self.name = flatpak, key, spawn, name
        self.app_id = flatpak_sandbox.APPS[key][0]

    def launch(self, *args):
        """lk_peer NAME args, in a `flatpak run` of its own."""
        command = self.flatpak.flatpak_run(self.key, PEER, self.name, *args)
        return self.spawn(*command[1:], executable=command[0])

    def launch_native(self, *args):
        """lk_peer NAME args, as the same user outside any sandbox."""
        command = self.flatpak.native(PEER, self.name, *args)
        return self.spawn(*command[1:], executable=command[0])

    def tool_inside(self, *args):
        return self.run(self.flatpak.flatpak_run(self.key, "lonekeep", *args))

    def tool_on_host(self, *args):
        return self.run(self.flatpak.native("lonekeep", "--flatpak", self.app_id, *args))

    @staticmethod
    def run(command):
        return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)


def start_primary(launch):
    primary = launch("--listen", "open", "--listen", "lonekeep.activate", "--reply", "re:", "--hold")
    assert primary.wait_for_line("role ") == "role primary", primary.stderr
    primary.wait_for_line("ready")
    return primary


def run_secondary(launch, *args):
    secondary = launch(*args)
    assert secondary.wait_exit() == 0, secondary.stderr
    assert "role secondary" in secondary.lines, secondary.lines + [secondary.stderr]
    return secondary


def requests_of(primary):
    """What a primary received, once it has released."""
    primary.stop()
    return [line[len("got "):] for line in primary.lines if line.startswith("got ")]


def test_launches_meet_and_the_tool_reaches_them_inside_and_from_the_host(app):
    primary = start_primary(app.launch)
    run_secondary(app.launch, "--send", "open", "second launch")
    assert primary.wait_for_line("got ") == "got open second launch"
    waiting = run_secondary(app.launch, "--wait", "open", "waits", str(int(TIMEOUT * 1000)))
    assert "answer 1 re:waits" in waiting.lines
    assert primary.wait_for_line("got ") == "got open waits"

    for tool in (app.tool_inside, app.tool_on_host):
        status = tool("status", app.name)
        assert status.returncode == 0 and "primary: running\n" in status.stdout, status.stdout + status.stderr
        assert "(socket transport)" in status.stdout, status.stdout
        sent = tool("send", app.name, "open", "tool")
        assert sent.returncode == 0, sent.stderr
        assert primary.wait_for_line("got ") == "got open tool"
        answered = tool("send", f"--wait={TIMEOUT}", app.name, "open", "tool waits")
        assert (answered.returncode, answered.stdout) == (0, "re:tool waits\n"), answered.stderr
        assert primary.wait_for_line("got ") == "got open tool waits"
        activated = tool("activate", app.name)
        assert activated.returncode == 0, activated.stderr
        assert primary.wait_for_line("got ").startswith("got lonekeep.activate")


def test_five_launches_at_once_elect_one_primary_that_hears_the_others(app):
    launches = [app.launch("--listen", "open", "--send", "open", f"launch {i}", "--hold") for i in range(5)]
    roles = {launch: launch.wait_for_line("role ") for launch in launches}
    primaries = [launch for launch, role in roles.items() if role == "role primary"]
    assert len(primaries) == 1, [launch.lines for launch in launches]
    for launch in launches:
        if launch is not primaries[0]:
            launch.close_stdin()  # --hold: a secondary too waits for it
            assert launch.wait_exit() == 0, launch.stderr
            assert launch.stderr == "", launch.stderr
    assert eventually(lambda: sum(line.startswith("got ") for line in primaries[0].lines) == 4)
    assert sorted(requests_of(primaries[0])) == sorted(
        f"open launch {i}" for i in range(5) if launches[i] is not primaries[0])


def test_next_launch_takes_over_from_a_killed_primary(app):
    first = start_primary(app.launch)
    victim = descendant_named(first.proc.pid, PEER)
    assert victim is not None
    os.kill(victim, signal.SIGKILL)
    first.wait_exit()

    second = start_primary(app.launch)
    run_secondary(app.launch, "--send", "open", "after the kill")
    assert second.wait_for_line("got ") == "got open after the kill"


def test_launch_inside_and_native_launch_keep_to_their_own_primary(app):
    inside = start_primary(app.launch)
    native = start_primary(app.launch_native)
    run_secondary(app.launch, "--send", "open", "from inside")
    run_secondary(app.launch_native, "--send", "open", "from the host")
    assert inside.wait_for_line("got ") == "got open from inside"
    assert native.wait_for_line("got ") == "got open from the host"
    assert requests_of(inside) == ["open from inside"]
    assert requests_of(native) == ["open from the host"]
