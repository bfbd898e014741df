"""Fixtures for the Python module's tests: the module from the build tree,
unique application names with cleanup, and real primary and secondary
processes running lk_app.py."""

import ctypes
import itertools
import json
import os
import stat
import queue
import shutil
import select
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("LONEKEEP_BUILD_DIR", ROOT / "build")).resolve()
APP_SCRIPT = Path(__file__).with_name("lk_app.py")
# The platform's transport table, as the library has it (tests/cpp/transports_tool.cpp).
TRANSPORTS_TOOL = BUILD_DIR / "tests" / "cpp" / "lk_transports"

# Generous: a test must never fail because the machine was slow.
TIMEOUT = 30.0

_libc = ctypes.CDLL(None, use_errno=True)
_IPC_RMID = 0
_names = itertools.count()


def queue_key(name):
    """The library's queue key: 0x12340000 + the low 16 bits of a 31-multiplier
    hash over the name's bytes read as signed chars, wrapping at 32 bits."""
    h = 0
    for byte in name.encode():
        h = (h * 31 + (byte - 256 if byte > 127 else byte)) & 0xFFFFFFFF
    return 0x12340000 + (h & 0xFFFF)


def queue_id(name):
    """Id of the name's System V queue, or -1 when none exists."""
    return _libc.msgget(ctypes.c_int(queue_key(name)), 0)


def own_folder():
    """Where the socket transport meets outside a sandbox: chosen by the uid,
    whatever XDG_RUNTIME_DIR says."""
    runtime = Path(f"/run/user/{os.geteuid()}")
    try:
        st = runtime.lstat()
        if stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and st.st_mode & 0o077 == 0:
            return runtime / "lonekeep"
    except FileNotFoundError:
        pass
    return Path(f"/tmp/lonekeep-{os.geteuid()}")


def transports_tool(*args, check=True):
    return subprocess.run([str(TRANSPORTS_TOOL), *args], capture_output=True, text=True, check=check,
                          timeout=TIMEOUT)


# Every transport of the platform, in the table's order: the behaviour tests
# that run over transports take them from here.
TRANSPORTS = transports_tool().stdout.split()


def lock_path(name):
    """Where the lock of name lives under the transport this process (and the
    children it starts) chooses."""
    return Path(transports_tool("lock", name).stdout.rstrip("\n"))


def eventually(predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return predicate()
        time.sleep(0.02)
    return True


@pytest.fixture(scope="session")
def lk():
    """The module Lonekeep as built in the build tree (not an installed one)."""
    sys.path.insert(0, str(BUILD_DIR))
    import Lonekeep

    assert Path(Lonekeep.__file__).parent == BUILD_DIR, Lonekeep.__file__
    return Lonekeep


@pytest.fixture
def app_name(request):
    """A name no other test, run or developer uses; its lock file and queue
    are removed afterwards whatever the outcome."""
    tag = request.node.originalname.removeprefix("test_").replace("_", "-")[:24]
    name = f"lk-py-{tag}-{os.getpid()}-{next(_names)}"
    yield name
    # What any transport made for it.
    transports_tool("clean", name)


@pytest.fixture
def token():
    return uuid.uuid4().hex


def child_environment(python=None, extra=None):
    """The environment of a child Python: with python None, this interpreter
    finds the module in the build tree; given another interpreter, that one
    finds only the module installed in it. extra sets variables, or unsets
    those given as None."""
    env = dict(os.environ)
    if python is None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BUILD_DIR), env.get("PYTHONPATH")]))
    else:
        env.pop("PYTHONPATH", None)
    env.pop("PYTHONUNBUFFERED", None)  # the stdout pipe stays block-buffered
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


class AppProcess:
    """A Python script (lk_app.py unless told otherwise), or a compiled
    executable, in a child process, with stdout and stderr read as they come."""

    def __init__(self, *args, script=APP_SCRIPT, python=None, env=None, executable=None, cwd=None):
        command = [str(executable)] if executable else [str(python or sys.executable), str(script)]
        self.proc = subprocess.Popen(
            [*command, *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=child_environment(python, env),
            cwd=cwd,
        )
        self.lines = []
        self.stderr = ""
        self._pending = queue.Queue()
        self._readers = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "backslashreplace").rstrip("\n")
            self.lines.append(line)
            self._pending.put(line)

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read().decode("utf-8", "backslashreplace")

    def wait_for_line(self, prefix, timeout=TIMEOUT):
        """The next stdout line starting with prefix; fails on timeout."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            try:
                line = self._pending.get(timeout=max(remaining, 0))
            except queue.Empty:
                pytest.fail(f"no line {prefix!r} within {timeout}s; stdout so far: {self.lines}")
            if line.startswith(prefix):
                return line

    def received(self, count, timeout=TIMEOUT):
        """The next count requests the process reported, as dicts."""
        return [json.loads(self.wait_for_line("got ", timeout)[4:]) for _ in range(count)]

    def close_stdin(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()

    def wait_exit(self, timeout=TIMEOUT):
        """Exit status; all output has been read when it returns."""
        status = self.proc.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status

    def stop(self):
        """Closes stdin (a holding primary then releases) and reaps."""
        self.close_stdin()
        try:
            self.wait_exit(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.wait_exit(TIMEOUT)


@pytest.fixture
def spawn():
    """Starts AppProcess children; every one is stopped when the test ends."""
    started = []

    def start(*args, **options):
        app = AppProcess(*args, **options)
        started.append(app)
        return app

    yield start
    for app in started:
        app.stop()


def wait_until_receiving(name):
    # A request sent before the primary's channel exists is lost. LK_init
    # returns only once it does, so this holds at once for a primary that
    # said "ready".
    assert eventually(lambda: transports_tool("ready", name, check=False).returncode == 0), f"no channel for {name}"


@pytest.fixture
def start_primary(spawn, app_name):
    """Starts a primary of app_name with the given options and waits until it
    has registered its messages and receives."""

    def start(*options, python=None):
        app = spawn(app_name, *options, python=python)
        assert app.wait_for_line("role ") == "role primary"
        app.wait_for_line("ready")
        wait_until_receiving(app_name)
        return app

    return start


@pytest.fixture
def run_secondary(spawn, app_name):
    """Runs a secondary of app_name that sends the given (handle, data)
    requests, and returns it once it has exited with status 0."""

    def run(*requests, options=(), python=None):
        args = [app_name, *options]
        for handle, data in requests:
            args += ["--send", handle, json.dumps(data)]
        app = spawn(*args, python=python)
        assert app.wait_exit() == 0, app.stderr
        return app

    return run


@pytest.fixture
def primary_here(lk, app_name):
    """This test process as the primary of app_name."""
    lk.LK_init(app_name, lambda: None, False)
    assert lk.LK_is_primary_instance()
    wait_until_receiving(app_name)
    yield app_name
    lk.LK_release()


def start_xvfb():
    """A private X server on a display number it picks itself; returns the
    process and ":N"."""
    read_fd, write_fd = os.pipe()
    # -noreset: the server would otherwise forget root properties whenever
    # its last client disconnects.
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-noreset",
         "-screen", "0", "1024x768x24"],
        pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + TIMEOUT
    with os.fdopen(read_fd, "rb", buffering=0) as pipe:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([pipe], [], [], 0.1)[0]:
                chunk = pipe.read(32)
                if not chunk:
                    break
                number += chunk
    if not number.endswith(b"\n"):
        stop_process(server)
        pytest.fail("Xvfb did not start")
    return server, ":" + number.decode().strip()


def stop_process(process):
    process.terminate()
    try:
        process.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture(scope="module")
def xvfb_display():
    """DISPLAY of a private Xvfb without a window manager."""
    if shutil.which("Xvfb") is None:
        message = "Xvfb is not installed (scripts/install-deps.sh installs it)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    server, display = start_xvfb()
    yield display
    stop_process(server)


def descendants(pid):
    """The processes under pid, nearest first."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry.name))
    pending = list(children.get(pid, []))
    while pending:
        candidate = pending.pop(0)
        yield candidate
        pending += children.get(candidate, [])


def descendant_running(pid, script):
    """The process under pid (bwrap) whose command line names script."""
    for candidate in descendants(pid):
        try:
            if str(script).encode() in Path(f"/proc/{candidate}/cmdline").read_bytes():
                return candidate
        except OSError:
            pass
    return None


def launch_seen_by_peer(primary, argc):
    """What an lk_launch_peer primary said of the launch it took ("report"):
    the arguments (up to eight), the working directory and LK_TEST_VALUE."""
    assert primary.wait_for_line("launch argc ") == f"launch argc {argc}"
    said = [primary.wait_for_line(f"launch arg {i} ") for i in range(argc)]
    said += [primary.wait_for_line("launch cwd "), primary.wait_for_line("launch env LK_TEST_VALUE ")]
    return [bytes.fromhex(line.split(" ")[-1]).decode() for line in said]


def descendant_named(pid, program):
    """The process under pid (flatpak run, bwrap) that runs program itself."""
    for candidate in descendants(pid):
        try:
            if Path(f"/proc/{candidate}/comm").read_text().strip() == program:
                return candidate
        except OSError:
            pass
    return None
