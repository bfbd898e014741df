"""Two names whose queue keys collide, both running: each primary runs its
own requests and no other's, whichever started first, and none is lost."""

import json
import subprocess

import pytest

from conftest import BUILD_DIR, TIMEOUT, _IPC_RMID, _libc, lock_path, queue_key

TOOL = BUILD_DIR / "tools" / "lonekeep"


def name_hash(name):
    """FNV-1a over the name's bytes: the mark senders put on a record."""
    h = 2166136261
    for byte in name.encode():
        h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
    return h


def side_queue_key(name):
    return 0x35000000 | ((queue_key(name) & 0xFFFF) << 8) | (name_hash(name) & 0xFF)


@pytest.fixture
def colliding_names(app_name):
    # h = h * 31 + byte: "Aa" and "BB" add the same to any prefix's hash.
    names = [app_name + "Aa", app_name + "BB"]
    assert queue_key(names[0]) == queue_key(names[1])
    yield names
    for name in names:
        lock_path(name).unlink(missing_ok=True)
        for key in (queue_key(name), side_queue_key(name)):
            qid = _libc.msgget(key, 0)
            if qid != -1:
                _libc.msgctl(qid, _IPC_RMID, None)


def status(name):
    return subprocess.run([str(TOOL), "status", name], capture_output=True, text=True, timeout=TIMEOUT).stdout


@pytest.mark.parametrize("first", [0, 1], ids=["Aa-first", "BB-first"])
def test_names_sharing_a_key_run_only_their_own_requests(spawn, colliding_names, first):
    order = [colliding_names[first], colliding_names[1 - first]]
    primaries = {}
    for name in order:
        primary = spawn(name, "--listen", "open", "--listen", "lonekeep.activate", "--reply", name + ":", "--hold")
        assert primary.wait_for_line("role ") == "role primary"
        primary.wait_for_line("ready")
        primaries[name] = primary

    for name in colliding_names:
        sends = [arg for i in range(4) for arg in ("--send", "open", json.dumps(f"{name} plain {i}"))]
        secondary = spawn(name, *sends, "--wait", "open", json.dumps(f"{name} waiting"), "10000",
                          "--activate", "10000", env={"DISPLAY": None, "WAYLAND_DISPLAY": None})
        assert secondary.wait_exit() == 0, secondary.stderr
        answers = [json.loads(line[len("answer "):]) for line in secondary.lines if line.startswith("answer ")]
        assert answers == [[1, f"{name}:{name} waiting"]]
        assert "activated 1" in secondary.lines

    for name, primary in primaries.items():
        got = [request["msg_data"] for request in primary.received(6)]
        # The secondary sends, activates, then waits.
        assert got == [f"{name} plain {i}" for i in range(4)] + ["", f"{name} waiting"]
        assert "; key shared with" in status(name), status(name)

    for primary in primaries.values():
        primary.stop()
        assert len([line for line in primary.lines if line.startswith("got ")]) == 6, primary.lines


@pytest.mark.parametrize("first", [0, 1], ids=["Aa-first", "BB-first"])
def test_a_busy_owner_of_a_shared_key_keeps_its_requests(spawn, colliding_names, first):
    # C primaries whose callbacks take 2 s each: the owner's receiver waits
    # behind the callback, so its records wait unread in the queue for
    # seconds while it lives. Nothing may count the queue as abandoned.
    peer = BUILD_DIR / "tests" / "cpp" / "lk_peer"
    order = [colliding_names[first], colliding_names[1 - first]]
    primaries = {}
    for name in order:
        primary = spawn(name, "--listen", "open", "--slow-ms", "2000", "--hold", executable=peer)
        assert primary.wait_for_line("role ") == "role primary"
        primary.wait_for_line("ready")
        primaries[name] = primary

    for name in colliding_names:
        sends = [arg for i in range(4) for arg in ("--send", "open", f"{name}-plain-{i}")]
        secondary = spawn(name, *sends, "--wait", "open", f"{name}-waiting", "60000", executable=peer)
        assert secondary.wait_exit(timeout=90) == 0, secondary.stderr
        assert any(line.startswith("answer 1") for line in secondary.lines), secondary.lines

    for name, primary in primaries.items():
        got = [primary.wait_for_line("got ") for _ in range(5)]
        assert got == [f"got open {name}-plain-{i}" for i in range(4)] + [f"got open {name}-waiting"]
