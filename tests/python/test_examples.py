"""The examples, launched twice as a user launches them: the Tk, GTK and Qt
examples on a private Xvfb with openbox as the window manager, the asyncio
one in a terminal-less process."""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, ROOT, TIMEOUT, eventually, lock_path, queue_id, start_xvfb, stop_process

TK_EXAMPLE = ROOT / "examples" / "python" / "single_instance_tk.py"
ASYNCIO_EXAMPLE = ROOT / "examples" / "python" / "single_instance_asyncio.py"
TITLE = "Lonekeep Tk example"


def missing(message):
    """A desktop part or toolkit this test needs is missing: under CI=true
    the test fails, elsewhere it is skipped."""
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


def xprop(display, *args):
    result = subprocess.run(["xprop", "-display", display, *args],
                            capture_output=True, text=True, timeout=TIMEOUT)
    return result.stdout if result.returncode == 0 else ""


def active_window_name(display):
    """WM_NAME of the window the window manager reports active, or None."""
    words = xprop(display, "-root", "_NET_ACTIVE_WINDOW").split()
    if not words or words[-1] in ("0x0", "found."):
        return None
    line = xprop(display, "-id", words[-1], "-notype", "WM_NAME").strip()
    prefix = 'WM_NAME = "'
    return line[len(prefix):-1] if line.startswith(prefix) else None


@pytest.fixture(scope="module")
def x_display(tmp_path_factory):
    """DISPLAY of a private Xvfb running openbox."""
    if shutil.which("Xvfb") is None:
        missing("Xvfb is not installed (scripts/install-deps.sh installs it)")
    for program in ("openbox", "xprop", "xlogo", "wmctrl"):
        assert shutil.which(program), f"{program} is not installed (scripts/install-deps.sh installs it)"
    server, display = start_xvfb()
    home = tmp_path_factory.mktemp("openbox-home")
    window_manager = subprocess.Popen(
        ["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=display, HOME=str(home)),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        assert eventually(lambda: "window id" in xprop(display, "-root", "_NET_SUPPORTING_WM_CHECK")), \
            "openbox did not start"
        yield display
    finally:
        stop_process(window_manager)
        stop_process(server)


@pytest.fixture
def launch(spawn, app_name, x_display):
    """Starts the Tk example under app_name on the private display."""
    env = {"DISPLAY": x_display, "WAYLAND_DISPLAY": None, "LONEKEEP_EXAMPLE_NAME": app_name}

    def start(*args):
        return spawn(*args, script=TK_EXAMPLE, env=env)

    return start


def type_a_note(display, app, text="note from the keyboard"):
    """Types text and Return where the desktop sends the keyboard now, and
    checks that the example's note field got it."""
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "type", "--delay", "30", text], env=env, check=True, timeout=TIMEOUT)
    subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=TIMEOUT)
    assert app.wait_for_line("typed: ") == "typed: " + text, app.lines


def assert_released(app, app_name, quiet=True):
    assert app.wait_exit() == 0, app.stderr
    assert app.lines[-1] == "primary: stopped"
    if quiet:
        assert app.stderr == ""
    assert not lock_path(app_name).exists()
    assert queue_id(app_name) == -1


def test_second_launch_forwards_arguments_and_raises_the_first_window(launch, app_name, x_display):
    # The safety timeout ends the first launch should the test fail early.
    first = launch("--print", "--timeout", "300")
    first.wait_for_line("primary: waiting for requests")
    assert eventually(lambda: active_window_name(x_display) == TITLE)

    # Another window on top, so the first one has to be brought back.
    xlogo = subprocess.Popen(["xlogo", "-display", x_display], stderr=subprocess.DEVNULL)
    try:
        assert eventually(lambda: active_window_name(x_display) == "xlogo")

        second = launch("--", "notes.txt", "día 2.txt", "--not-an-option")
        assert second.wait_exit() == 0, second.stderr
        assert second.lines == ["secondary: forwarded 3 argument(s) to the running instance"]

        received = [first.wait_for_line("received: ") for _ in range(3)]
        assert received == ["received: notes.txt", "received: día 2.txt", "received: --not-an-option"]
        # The window presents itself on the activation request, under a
        # title the second launch cannot know.
        first.wait_for_line("presented")
        assert eventually(lambda: active_window_name(x_display) == TITLE + ": 3 received"), \
            f"active window: {active_window_name(x_display)!r}"
        # Raised, the window hands the keyboard to the field the user types in.
        type_a_note(x_display, first)
    finally:
        stop_process(xlogo)

    # Closing the window through the window manager releases the library.
    subprocess.run(["wmctrl", "-c", TITLE + ": 3 received"], env=dict(os.environ, DISPLAY=x_display),
                   check=True, timeout=TIMEOUT)
    assert_released(first, app_name)


@pytest.mark.parametrize("how", ["quit-after", "SIGTERM"])
def test_first_launch_stops_cleanly_without_a_user(launch, app_name, how):
    first = launch("--print", *(["--quit-after", "2"] if how == "quit-after" else []))
    first.wait_for_line("primary: waiting for requests")

    assert launch("a.txt", "b.txt").wait_exit() == 0
    assert first.wait_for_line("received: b.txt")
    if how == "SIGTERM":
        first.proc.send_signal(signal.SIGTERM)
    assert_released(first, app_name)
    # "presented" (the activation request) may come before the window closes.
    assert [line for line in first.lines if line != "presented"] == [
        "primary: waiting for requests (pid %d)" % first.proc.pid,
        "received: a.txt", "received: b.txt", "primary: stopped"]


def voluntary_switches(pid):
    """Times the process's threads gave up the processor to wait: each
    wake-up of an idle thread counts one."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as status:
            for line in status:
                if line.startswith("voluntary_ctxt_switches:"):
                    total += int(line.split()[1])
    return total


def test_idle_window_does_not_wake(launch, app_name):
    # The file handler on Lonekeep's descriptor replaced a 50 ms timer: an
    # idle first launch now sleeps until something happens.
    first = launch("--print", "--quit-after", "2", "--timeout", "300")
    first.wait_for_line("primary: waiting for requests")
    assert launch("warm-up").wait_exit() == 0
    first.wait_for_line("received: warm-up")
    time.sleep(0.5)  # let the window settle before counting
    before = voluntary_switches(first.proc.pid)
    time.sleep(1)
    wakeups = voluntary_switches(first.proc.pid) - before
    print(f"wake-ups of the idle Tk example in 1 s: {wakeups}")

    assert launch("last").wait_exit() == 0
    assert_released(first, app_name)
    assert wakeups < 3


@pytest.mark.parametrize("how", ["quit-after", "SIGTERM"])
def test_asyncio_example_receives_a_second_launchs_arguments(spawn, app_name, how):
    def launch(*args):
        return spawn(*args, script=ASYNCIO_EXAMPLE, env={"LONEKEEP_EXAMPLE_NAME": app_name})

    first = launch(*(["--quit-after", "3"] if how == "quit-after" else []))
    first.wait_for_line("primary: waiting for requests")
    second = launch("--", "notes.txt", "día 2.txt", "--not-an-option")
    assert second.wait_exit() == 0, second.stderr
    assert second.lines == ["secondary: forwarded 3 argument(s) to the running instance"]
    first.wait_for_line("received: --not-an-option")
    if how == "SIGTERM":
        first.proc.send_signal(signal.SIGTERM)
    assert_released(first, app_name)
    # The activation request comes after the arguments: a primary that quits
    # after three may stop before it.
    assert [line for line in first.lines if line != "activated by a later launch"] == [
        "primary: waiting for requests (pid %d)" % first.proc.pid,
        "received: notes.txt", "received: día 2.txt", "received: --not-an-option", "primary: stopped"]


# The compiled examples, as built when the toolkit is found, and what they
# need from the environment on the private display.
TOOLKIT_EXAMPLES = {
    "gtk": ("single_instance_gtk", "Lonekeep GTK example", {"GDK_BACKEND": "x11"}),
    "gtkapplication": ("single_instance_gtkapplication", "Lonekeep GtkApplication example", {"GDK_BACKEND": "x11"}),
    "qt": ("single_instance_qt", "Lonekeep Qt example", {"QT_QPA_PLATFORM": "xcb"}),
}


def example_launch(toolkit, app_name, x_display, tmp_path):
    """The command that starts toolkit's example (which fails under CI=true,
    and skips elsewhere, when it was not built), and its environment on the
    private display: no launch token, a runtime folder of its own."""
    if toolkit == "tk":
        command, toolkit_env = [sys.executable, str(TK_EXAMPLE)], {}
    else:
        program, _title, toolkit_env = TOOLKIT_EXAMPLES[toolkit]
        executable = BUILD_DIR / "examples" / program
        if not executable.exists():
            missing(f"{program} was not built (its toolkit's development files are missing)")
        command = [str(executable)]
    env = {"DISPLAY": x_display, "WAYLAND_DISPLAY": None, "LONEKEEP_EXAMPLE_NAME": app_name,
           "XDG_RUNTIME_DIR": str(tmp_path), "DESKTOP_STARTUP_ID": None, "XDG_ACTIVATION_TOKEN": None,
           **toolkit_env}
    return command, env


@pytest.mark.parametrize("toolkit", TOOLKIT_EXAMPLES)
def test_toolkit_example_lists_a_second_launchs_arguments(spawn, app_name, x_display, tmp_path, token, toolkit):
    (executable,), env = example_launch(toolkit, app_name, x_display, tmp_path)
    title = TOOLKIT_EXAMPLES[toolkit][1]

    def launch(*args, **extra_env):
        return spawn(*args, executable=executable, env={**env, **extra_env})

    first = launch("--print", "--timeout", "300")
    first.wait_for_line("window: shown")
    first.wait_for_line("primary: waiting for requests")
    assert eventually(lambda: active_window_name(x_display) == title), \
        f"active window: {active_window_name(x_display)!r}"

    xlogo = subprocess.Popen(["xlogo", "-display", x_display], stderr=subprocess.DEVNULL)
    try:
        assert eventually(lambda: active_window_name(x_display) == "xlogo")
        # The launcher's token travels with the activation request to the
        # first launch, even from GTK, which takes it out of the environment
        # before main. (No _TIME in it: the X11 request keeps the server's
        # time.)
        launch_token = "lk-example-" + token
        second = launch("--", "notes.txt", "día 2.txt", "--not-an-option", DESKTOP_STARTUP_ID=launch_token)
        assert second.wait_exit() == 0, second.stderr
        assert second.lines == ["secondary: forwarded 3 argument(s) to the running instance"]
        received = [first.wait_for_line("received: ") for _ in range(3)]
        assert received == ["received: notes.txt", "received: día 2.txt", "received: --not-an-option"]
        # The window presents itself on the activation request, with the
        # token, under a title the second launch cannot know.
        assert first.wait_for_line("presented") == "presented with token " + launch_token, first.lines
        assert eventually(lambda: active_window_name(x_display) == title + ": 3 received"), \
            f"active window: {active_window_name(x_display)!r}"
        # Raised, the window hands the keyboard to the field the user types in.
        type_a_note(x_display, first)
    finally:
        stop_process(xlogo)

    subprocess.run(["wmctrl", "-c", title + ": 3 received"], env=dict(os.environ, DISPLAY=x_display),
                   check=True, timeout=TIMEOUT)
    assert_released(first, app_name, quiet=False)


STARTUP_MONITOR = BUILD_DIR / "tests" / "cpp" / "lk_startup_monitor"



def removed_ids(monitor):
    return {unquote_id(line) for line in list(monitor.lines) if line.startswith("remove:")}


def unquote_id(message):
    """The ID of a startup-notification message, unquoted."""
    match = re.search(r'\bID="((?:[^"\\]|\\.)*)"', message)
    return re.sub(r"\\(.)", r"\1", match.group(1)) if match else None


@pytest.mark.parametrize("launcher", ["environment", "gtk4-launch"])
@pytest.mark.parametrize("toolkit", ["tk", "gtk", "qt"])
def test_launch_feedback_ends_once_the_primary_presented_itself(spawn, app_name, x_display, tmp_path, token,
                                                                 toolkit, launcher):
    """A later launch hands its startup id to the primary, which presents its
    window: a launcher's monitor then sees that launch removed, whether the
    toolkit ends it (GTK) or not (Tk)."""
    command, env = example_launch(toolkit, app_name, x_display, tmp_path)
    if launcher == "gtk4-launch" and shutil.which("gtk4-launch") is None:
        missing("gtk4-launch is not installed (scripts/install-deps.sh installs it)")
    first = spawn(*command[1:], "--print", "--timeout", "300", executable=command[0], env=env)
    first.wait_for_line("primary: waiting for requests")
    monitor = spawn(executable=STARTUP_MONITOR, env={"DISPLAY": x_display})
    monitor.wait_for_line("ready")

    if launcher == "environment":
        launch_id = f"lk-feedback-{token}_TIME0"
        second = spawn(*command[1:], executable=command[0], env={**env, "DESKTOP_STARTUP_ID": launch_id})
        assert second.wait_exit() == 0, second.stderr
    else:
        # A real launcher: gtk4-launch announces the launch ("new:") and
        # hands the program its id; nobody but the program ends it.
        applications = tmp_path / "data" / "applications"
        applications.mkdir(parents=True)
        exec_line = " ".join(f'"{part}"' for part in command)
        desktop_id = f"lk-feedback-{token}"
        (applications / f"{desktop_id}.desktop").write_text(
            f"[Desktop Entry]\nType=Application\nName=Lonekeep feedback test\nExec={exec_line}\n"
            "StartupNotify=true\n")
        launcher_process = spawn(desktop_id, executable=shutil.which("gtk4-launch"),
                                 env={**env, "XDG_DATA_HOME": str(tmp_path / "data"), "GDK_BACKEND": "x11"})
        launch_id = unquote_id(monitor.wait_for_line("new:"))
        assert launch_id, monitor.lines
        assert launcher_process.wait_exit() == 0, launcher_process.stderr
    first.wait_for_line("presented")
    assert eventually(lambda: launch_id in removed_ids(monitor), timeout=20), \
        f"launch {launch_id!r} never ended; the monitor saw {monitor.lines}"
    first.proc.send_signal(signal.SIGTERM)
    assert_released(first, app_name, quiet=False)


@pytest.mark.parametrize("toolkit", ["tk", "gtk"])
def test_dialog_in_a_callback_does_not_stall_later_launches(spawn, app_name, x_display, tmp_path, toolkit):
    """A modal dialog opened inside a callback holds later requests back; a
    later launch's request to present the window is still taken at once,
    and carried out once the dialog closes."""
    command, env = example_launch(toolkit, app_name, x_display, tmp_path)

    def launch(*args):
        return spawn(*command[1:], *args, executable=command[0], env=env)

    first = launch("--print", "--confirm", "--timeout", "300")
    first.wait_for_line("primary: waiting for requests")
    asking = launch("a.txt")
    first.wait_for_line("asking: a.txt")
    assert eventually(lambda: active_window_name(x_display) == "Add an argument"), \
        f"active window: {active_window_name(x_display)!r}"

    started = time.monotonic()
    later = launch()
    assert later.wait_exit() == 0, later.stderr
    seconds = time.monotonic() - started
    print(f"a later launch of the {toolkit} example with a dialog open in a callback took {seconds:.2f} s")
    # Its request to present the window was taken, not timed out.
    assert later.stderr == ""
    assert asking.wait_exit() == 0, asking.stderr
    assert asking.stderr == ""
    assert "presented" not in first.lines, "carried out while the dialog is open"

    # Return answers "Add"; then both requests to present the window run.
    subprocess.run(["xdotool", "key", "Return"], env=dict(os.environ, DISPLAY=x_display), check=True,
                   timeout=TIMEOUT)
    assert first.wait_for_line("received: ") == "received: a.txt"
    first.wait_for_line("presented")
    first.wait_for_line("presented")
    title = {"tk": TITLE, "gtk": TOOLKIT_EXAMPLES["gtk"][1]}[toolkit]
    assert eventually(lambda: active_window_name(x_display) == title + ": 1 received"), \
        f"active window: {active_window_name(x_display)!r}"
    first.proc.send_signal(signal.SIGTERM)
    assert_released(first, app_name, quiet=False)


@pytest.fixture
def session_bus(tmp_path):
    """DBUS_SESSION_BUS_ADDRESS of a private session bus."""
    if shutil.which("dbus-daemon") is None:
        missing("dbus-daemon is not installed (scripts/install-deps.sh installs it)")
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                               f"--address=unix:dir={tmp_path}"], stdout=subprocess.PIPE, text=True)
    try:
        address = daemon.stdout.readline().strip()
        assert address, "dbus-daemon gave no address"
        yield address
    finally:
        stop_process(daemon)
        daemon.stdout.close()


def test_gtkapplication_leaves_uniqueness_to_lonekeep(spawn, app_name, x_display, tmp_path, session_bus):
    """Two primaries of the GtkApplication example under two Lonekeep names,
    on one session bus: each keeps its own window, because GApplication's
    own uniqueness is off (G_APPLICATION_NON_UNIQUE); a later launch still
    goes to the primary of its name."""
    command, env = example_launch("gtkapplication", app_name, x_display, tmp_path)
    env["DBUS_SESSION_BUS_ADDRESS"] = session_bus
    other_name = app_name + "-other"
    primaries = []
    for name in (app_name, other_name):
        primary = spawn("--print", "--timeout", "300", executable=command[0],
                        env={**env, "LONEKEEP_EXAMPLE_NAME": name})
        primary.wait_for_line("window: shown")
        primary.wait_for_line("primary: waiting for requests")
        primaries.append(primary)

    later = spawn("notes.txt", executable=command[0], env={**env, "LONEKEEP_EXAMPLE_NAME": other_name})
    assert later.wait_exit() == 0, later.stderr
    assert primaries[1].wait_for_line("received: ") == "received: notes.txt"
    assert "received: notes.txt" not in primaries[0].lines
    for primary, name in zip(primaries, (app_name, other_name)):
        assert primary.proc.poll() is None, f"{name}'s primary ended: {primary.lines}"
        primary.proc.send_signal(signal.SIGTERM)
        assert_released(primary, name, quiet=False)
    lock_path(other_name).unlink(missing_ok=True)
