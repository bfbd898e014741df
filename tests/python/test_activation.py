"""The activation request: a secondary's LK_activate_primary and
LK_focus_window hand the primary their launch token, and `lonekeep activate`
does the same from a shell."""

import subprocess

import pytest

from conftest import BUILD_DIR, TIMEOUT, child_environment

TOOL = BUILD_DIR / "tools" / "lonekeep"

# The environment of the secondary, and the payload the primary receives.
TOKEN_CASES = [
    pytest.param({"WAYLAND_DISPLAY": "wayland-lk", "XDG_ACTIVATION_TOKEN": "wl-token-1",
                  "DESKTOP_STARTUP_ID": "app-1_TIME42"}, "wl-token-1", id="wayland-token"),
    pytest.param({"WAYLAND_DISPLAY": None, "XDG_ACTIVATION_TOKEN": "wl-token-1",
                  "DESKTOP_STARTUP_ID": "app-1_TIME42"}, "app-1_TIME42", id="x11-startup-id"),
    pytest.param({"WAYLAND_DISPLAY": "wayland-lk", "XDG_ACTIVATION_TOKEN": None,
                  "DESKTOP_STARTUP_ID": "app-1_TIME42"}, "app-1_TIME42", id="wayland-without-token"),
    pytest.param({"WAYLAND_DISPLAY": None, "XDG_ACTIVATION_TOKEN": None,
                  "DESKTOP_STARTUP_ID": None}, "", id="no-token"),
]


@pytest.fixture
def no_desktop(tmp_path):
    """No display and no helper programs: only the activation request can act."""
    empty = tmp_path / "empty-path"
    empty.mkdir()
    return {"DISPLAY": None, "SWAYSOCK": None, "HYPRLAND_INSTANCE_SIGNATURE": None,
            "DBUS_SESSION_BUS_ADDRESS": None, "PATH": str(empty)}


def test_activation_handle_names_the_request(lk):
    assert lk.ACTIVATION_HANDLE == "lonekeep.activate"


@pytest.mark.parametrize("environment, payload", TOKEN_CASES)
def test_secondary_focus_hands_the_launch_token_to_the_primary(
        lk, start_primary, spawn, app_name, no_desktop, environment, payload):
    primary = start_primary("--listen", lk.ACTIVATION_HANDLE, "--listen", "after", "--hold")
    secondary = spawn(app_name, "--focus", "Some window", "--send", "after", '"x"',
                      env={**no_desktop, **environment})
    # --send runs before --focus: "after" first, then the activation request.
    assert secondary.wait_exit() == 0, secondary.stderr
    first, second = primary.received(2)
    assert first["msg_handle"] == "after"
    assert second == {"msg_handle": "lonekeep.activate", "msg_data": payload, "main_thread": False}


@pytest.mark.parametrize("environment, payload", TOKEN_CASES)
def test_tool_activate_sends_the_token_of_its_environment(
        lk, start_primary, app_name, no_desktop, environment, payload):
    primary = start_primary("--listen", lk.ACTIVATION_HANDLE, "--hold")
    result = subprocess.run([str(TOOL), "activate", app_name], capture_output=True, text=True,
                            env=child_environment(extra={**no_desktop, **environment}),
                            timeout=TIMEOUT)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert primary.received(1)[0]["msg_data"] == payload


def test_tool_activate_without_a_primary_says_so(app_name):
    result = subprocess.run([str(TOOL), "activate", app_name], capture_output=True, text=True,
                            timeout=TIMEOUT)
    assert result.returncode == 1
    assert result.stderr == f"lonekeep: no instance of {app_name} is running\n"


# What the primary does with the request, and the outcome the secondary's
# LK_activate_primary reports.
ACTIVATE_CASES = [
    pytest.param(["--listen", "lonekeep.activate", "--reply", "Notes: a.txt"], 1, id="handled"),
    pytest.param(["--listen", "other"], 0, id="no-handler"),
    pytest.param(["--listen", "lonekeep.activate", "--slow-ms", "5000"], -1, id="no-answer-in-time"),
]


@pytest.mark.parametrize("primary_options, outcome", ACTIVATE_CASES)
def test_activate_primary_reports_whether_the_primary_handled_it(
        start_primary, spawn, app_name, no_desktop, primary_options, outcome):
    primary = start_primary(*primary_options, "--hold")
    secondary = spawn(app_name, "--activate", "2000",
                      env={**no_desktop, "WAYLAND_DISPLAY": None, "DESKTOP_STARTUP_ID": "app-2_TIME7"})
    assert secondary.wait_exit() == 0, secondary.stderr
    assert f"activated {outcome}" in secondary.lines, secondary.lines
    if outcome != 0:
        assert primary.received(1)[0] == {"msg_handle": "lonekeep.activate", "msg_data": "app-2_TIME7",
                                          "main_thread": False}


def test_tool_activate_reports_a_primary_without_a_handler(start_primary, app_name, no_desktop):
    start_primary("--listen", "other", "--hold")
    result = subprocess.run([str(TOOL), "activate", app_name], capture_output=True, text=True,
                            env=child_environment(extra=no_desktop), timeout=TIMEOUT)
    assert result.returncode == 3
    assert result.stderr == f"lonekeep: the primary instance of {app_name} has no handler for 'lonekeep.activate'\n"
