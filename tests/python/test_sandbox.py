"""Single instance inside Flatpak and Snap sandboxes, with real sandboxes:
every launch runs in a bubblewrap sandbox of its own, set up the way Flatpak
or Snap sets up an application's launches, and the launches must still elect
one primary, hand it their requests and get its answers. The app's runtime
folder is a folder of the test, bound into each sandbox where the sandbox
would have it: for Flatpak, mounted at /run/flatpak/app/<id> and reached
through the link $XDG_RUNTIME_DIR/app -> ../../flatpak/app, as Flatpak 1.14
lays it out. Real `flatpak run` launches are in test_flatpak.py."""

import json
import os
import shutil
import signal
import subprocess
import sys
import uuid
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import APP_SCRIPT, BUILD_DIR, ROOT, TIMEOUT, AppProcess, descendant_running, eventually

TOOL = BUILD_DIR / "tools" / "lonekeep"
BWRAP = shutil.which("bwrap")
UID = os.geteuid()
RUNTIME_DIR = f"/run/user/{UID}"


@dataclass(frozen=True)
class Cell:
    """One way of sandboxing the launches of an app."""

    kind: str  # "flatpak": a PID namespace per launch; "snap": none
    tmp: str  # "launch": /tmp private to each launch; "app": shared by the app's launches
    unshare_ipc: bool  # no System V IPC shared with other launches
    unshare_net: bool  # no network: abstract sockets stay inside the launch


CELLS = {
    # older Flatpak, flatpak-spawn --sandbox
    "flatpak-tmp-per-launch": Cell("flatpak", "launch", False, False),
    "flatpak-tmp-per-launch-no-ipc": Cell("flatpak", "launch", True, False),
    # current Flatpak: $XDG_RUNTIME_DIR/.flatpak/$FLATPAK_ID/tmp, with and without --share=ipc
    "flatpak-tmp-per-app": Cell("flatpak", "app", False, False),
    "flatpak-tmp-per-app-no-ipc": Cell("flatpak", "app", True, False),
    "flatpak-no-network": Cell("flatpak", "app", False, True),
    # SNAP_* set but no snap AppArmor profile (bubblewrap cannot give one):
    # the launches meet as unconfined processes do, in the shared /tmp
    "snap-unconfined": Cell("snap", "app", False, False),
}


def sandbox_problem():
    """Why bubblewrap cannot run the sandboxes here; None when it can."""
    if BWRAP is None:
        return "bwrap is not installed (Debian package bubblewrap)"
    probe = subprocess.run(
        [BWRAP, "--ro-bind", "/", "/", "--unshare-pid", "--unshare-ipc", "--unshare-net", "true"],
        capture_output=True, text=True, timeout=TIMEOUT,
    )
    if probe.returncode != 0:
        return f"bwrap cannot make namespaces here: {probe.stderr.strip()}"
    return None


@pytest.fixture(scope="session")
def bwrap_works():
    problem = sandbox_problem()
    if problem is not None:
        if os.environ.get("CI") == "true":
            pytest.fail(problem)
        pytest.skip(problem)


class App:
    """Where one app's sandboxes come from: its id, its runtime folder and
    its shared /tmp, all in the test's temporary folder."""

    def __init__(self, cell, base):
        self.cell = cell
        self.app_id = f"org.lonekeep.Sandbox{uuid.uuid4().hex[:12]}"
        self.runtime = base / "runtime"
        self.shared_tmp = base / "tmp"
        for folder in (self.runtime, self.shared_tmp):
            folder.mkdir(mode=0o700)
        self.flatpak_info = base / "flatpak-info"
        self.flatpak_info.write_text(f"[Application]\nname={self.app_id}\n")
        self.name = self.app_id  # the instance name the app gives LK_init
        self.started = []

    @property
    def folder_inside(self):
        """The meeting folder as the launches see it."""
        if self.cell.kind == "flatpak":
            return f"{RUNTIME_DIR}/app/{self.app_id}"
        return f"{RUNTIME_DIR}/snap.{self.app_id}"

    @property
    def scope_inside(self):
        """What `lonekeep status` inside names as the meeting place."""
        if self.cell.kind == "flatpak":
            return f"{self.folder_inside}/ (socket transport)"
        return "/tmp/ (sysv transport)"

    def bwrap_args(self):
        cell = self.cell
        args = ["--die-with-parent", "--new-session"]
        if cell.kind == "flatpak":
            args += ["--unshare-pid"]
        if cell.unshare_ipc:
            args += ["--unshare-ipc"]
        if cell.unshare_net:
            args += ["--unshare-net"]
        # /tmp first: the project may live under it and is bound on top.
        if cell.tmp == "launch":
            args += ["--tmpfs", "/tmp"]
        else:
            args += ["--bind", str(self.shared_tmp), "/tmp"]
        # A root of its own: the system read-only, the project and this
        # Python where they are, /proc and /dev of the sandbox.
        args += ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
        for link in ("bin", "lib", "lib64", "sbin"):
            if Path("/" + link).is_symlink():
                args += ["--symlink", os.readlink("/" + link), "/" + link]
        for folder in sorted({str(ROOT), str(BUILD_DIR), sys.base_prefix, sys.prefix}):
            args += ["--ro-bind", folder, folder]
        args += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/run"]
        if cell.kind == "flatpak":
            args += ["--dir", RUNTIME_DIR, "--chmod", "0700", RUNTIME_DIR]
            args += ["--bind", str(self.runtime), f"/run/flatpak/app/{self.app_id}"]
            args += ["--symlink", "../../flatpak/app", f"{RUNTIME_DIR}/app"]
        else:
            args += ["--bind", str(self.runtime), self.folder_inside]
        if cell.kind == "flatpak":
            args += ["--ro-bind", str(self.flatpak_info), "/.flatpak-info"]
            args += ["--setenv", "FLATPAK_ID", self.app_id, "--setenv", "XDG_RUNTIME_DIR", RUNTIME_DIR]
        else:
            args += ["--setenv", "SNAP_NAME", self.app_id, "--setenv", "SNAP_INSTANCE_NAME", self.app_id]
            args += ["--setenv", "XDG_RUNTIME_DIR", self.folder_inside]
        return args

    def environment(self):
        # The sandbox decides the transport, not the test's environment.
        return {"LONEKEEP_TRANSPORT": None, "FLATPAK_ID": None, "SNAP_NAME": None,
                "SNAP_INSTANCE_NAME": None, "XDG_RUNTIME_DIR": None}

    def launch(self, *options):
        """lk_app.py with options, in a sandbox of its own."""
        app = AppProcess(*self.bwrap_args(), "--", sys.executable, str(APP_SCRIPT), self.name, *options,
                         executable=BWRAP, env=self.environment())
        self.started.append(app)
        return app

    def tool(self, *args):
        """The lonekeep tool in a sandbox of its own."""
        env = {k: v for k, v in os.environ.items() if k not in self.environment()}
        return subprocess.run([BWRAP, *self.bwrap_args(), "--", str(TOOL), *args],
                              capture_output=True, text=True, timeout=TIMEOUT, env=env)

    def stop_all(self):
        for app in self.started:
            app.stop()


@pytest.fixture(params=list(CELLS), ids=list(CELLS))
def sandboxed_app(request, bwrap_works, tmp_path):
    app = App(CELLS[request.param], tmp_path)
    yield app
    app.stop_all()


def start_primary(app, *options):
    primary = app.launch("--listen", "open", "--listen", "lonekeep.activate", "--reply", "re:", "--hold", *options)
    assert primary.wait_for_line("role ") == "role primary", primary.stderr
    primary.wait_for_line("ready")
    return primary


def role_of(launch):
    """The launch's "role" line; a launch that ends without one fails the
    test with its error output."""
    def said_or_ended():
        return any(line.startswith("role ") for line in launch.lines) or launch.proc.poll() is not None

    assert eventually(said_or_ended)
    roles = [line for line in launch.lines if line.startswith("role ")]
    if not roles:
        launch.stop()
        pytest.fail(f"a launch ended with status {launch.proc.returncode} and no role: {launch.stderr}")
    return roles[0]


def run_secondary(app, *options):
    secondary = app.launch(*options)
    assert secondary.wait_exit() == 0, secondary.stderr
    assert "role secondary" in secondary.lines, secondary.lines
    return secondary


def test_launches_meet_hand_over_requests_and_get_answers(sandboxed_app):
    app = sandboxed_app
    primary = start_primary(app)

    run_secondary(app, "--send", "open", json.dumps("from the second launch"))
    assert primary.received(1)[0]["msg_data"] == "from the second launch"

    waiting = run_secondary(app, "--wait", "open", json.dumps("wait"), str(int(TIMEOUT * 1000)))
    assert waiting.wait_for_line("answer ") == 'answer [1, "re:wait"]'
    assert primary.received(1)[0]["msg_data"] == "wait"

    status = app.tool("status", app.name)
    assert status.returncode == 0, status.stdout + status.stderr
    assert f"scope:   {app.scope_inside}\n" in status.stdout, status.stdout
    assert "primary: running\n" in status.stdout, status.stdout
    sent = app.tool("send", app.name, "open", "from the tool")
    assert sent.returncode == 0, sent.stderr
    assert primary.received(1)[0]["msg_data"] == "from the tool"
    answered = app.tool("send", f"--wait={TIMEOUT}", app.name, "open", "tool waits")
    assert (answered.returncode, answered.stdout) == (0, "re:tool waits\n"), answered.stderr
    assert primary.received(1)[0]["msg_data"] == "tool waits"
    activated = app.tool("activate", app.name)
    assert activated.returncode == 0, activated.stderr
    assert primary.received(1)[0]["msg_handle"] == "lonekeep.activate"


def test_four_simultaneous_launches_elect_one_primary(sandboxed_app):
    # Started back to back from this thread (bwrap's --die-with-parent ends a
    # sandbox with the thread that started it): each takes far longer to
    # start than the four take to be started, so they race for the lock.
    launches = [sandboxed_app.launch("--hold") for _ in range(4)]
    roles = sorted(role_of(launch) for launch in launches)
    assert roles == ["role primary"] + ["role secondary"] * 3


def test_next_launch_takes_over_from_a_killed_primary(sandboxed_app):
    app = sandboxed_app
    first = start_primary(app)
    victim = descendant_running(first.proc.pid, APP_SCRIPT)
    assert victim is not None
    os.kill(victim, signal.SIGKILL)
    first.wait_exit()

    second = start_primary(app)
    run_secondary(app, "--send", "open", json.dumps("after the kill"))
    assert second.received(1)[0]["msg_data"] == "after the kill"
    waiting = run_secondary(app, "--wait", "open", json.dumps("still answered"), str(int(TIMEOUT * 1000)))
    assert waiting.wait_for_line("answer ") == 'answer [1, "re:still answered"]'


def test_snap_variables_without_the_snaps_confinement_meet_the_desktops_launches(start_primary, spawn, app_name,
                                                                                  tmp_path):
    # A terminal started from a classic snap hands SNAP_* to every program
    # run in it, unconfined: they must meet the launches from the desktop.
    primary = start_primary("--listen", "open", "--hold")
    runtime = tmp_path / "snap.notes"
    runtime.mkdir(mode=0o700)
    snap_environment = {"SNAP_NAME": "notes", "SNAP_INSTANCE_NAME": "notes", "XDG_RUNTIME_DIR": str(runtime),
                        "LONEKEEP_TRANSPORT": None}
    launch = spawn(app_name, "--send", "open", json.dumps("from the snap's terminal"), env=snap_environment)
    assert launch.wait_exit() == 0, launch.stderr
    assert "role secondary" in launch.lines, launch.lines
    assert primary.received(1)[0]["msg_data"] == "from the snap's terminal"
