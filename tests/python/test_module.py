"""The module's surface: members, the IPCMsg class, argument conversion and
the errors it raises, all in this process."""

import ctypes
import fcntl
import os
import threading
import time

import pytest

from conftest import TIMEOUT, eventually, lock_path, queue_id, queue_key

FUNCTIONS = [
    "LK_init",
    "LK_release",
    "LK_is_loaded",
    "LK_is_primary_instance",
    "LK_create_IPCMsg",
    "LK_register_msg",
    "LK_unregister_msg",
    "LK_send_msg_request",
    "LK_send_msg_request_wait",
    "LK_reply",
    "LK_defer_reply",
    "LK_reply_to",
    "LK_get_process_id",
    "LK_focus_window",
    "LK_activate_primary",
    "LK_get_dispatch_fd",
    "LK_dispatch_pending",
]

REGISTER_TYPE_ERROR = "LK_register_msg: msg_obj must be an instance of Lonekeep.IPCMsg."
SEND_TYPE_ERROR = "LK_send_msg_request: msg_data must be a Python string or None."


def test_module_members(lk):
    assert lk.__doc__ == "Python bindings for the Lonekeep C library"
    assert lk.__version__ == "dev"
    public = [name for name in vars(lk) if not name.startswith("_")]
    assert public == ["IPCMsg", *FUNCTIONS, "Launch", "forward_launch", "set_launch_handler", "ACTIVATION_HANDLE"]
    assert lk.IPCMsg.__qualname__ == "IPCMsg" and lk.IPCMsg.__module__ == "Lonekeep"


def test_state_before_init(lk):
    lk.LK_release()  # before LK_init, and twice: harmless
    lk.LK_release()
    assert lk.LK_is_loaded() is False
    assert lk.LK_is_primary_instance() is False
    assert lk.LK_get_process_id() == -1
    assert lk.LK_get_dispatch_fd() == -1
    assert lk.LK_dispatch_pending() == 0
    assert lk.LK_activate_primary(100) == -1


def test_fresh_ipcmsg_is_empty_and_read_only(lk):
    msg = lk.IPCMsg()
    assert (msg.msg_id, msg.msg_handle) == (0, None)
    for attribute in ("msg_id", "msg_handle"):
        with pytest.raises(AttributeError):
            setattr(msg, attribute, 1)


@pytest.mark.parametrize(
    "handle, expected",
    [
        ("open", "open"),
        ("ouvrir-é-😀", "ouvrir-é-😀"),
        (b"bytes-handle", "bytes-handle"),  # bytes are taken byte for byte
        (bytearray(b"ba"), "ba"),
        ("", ""),
    ],
)
def test_create_ipcmsg_assigns_id_and_handle(lk, handle, expected):
    msg = lk.IPCMsg()
    lk.LK_create_IPCMsg(msg_obj=msg, msg_handle=handle, callback=print)
    assert 1000 <= msg.msg_id <= 9999
    assert msg.msg_handle == expected


def test_handle_that_is_not_utf8_fails_only_when_read(lk):
    msg = lk.IPCMsg()
    lk.LK_create_IPCMsg(msg, b"\xff\xfe", print)
    assert msg.msg_id != 0
    with pytest.raises(UnicodeDecodeError):
        msg.msg_handle


def test_setting_up_again_changes_id_and_handle(lk):
    msg = lk.IPCMsg()
    lk.LK_create_IPCMsg(msg, "first", print)
    lk.LK_create_IPCMsg(msg, "second", print)
    assert msg.msg_handle == "second"
    assert 1000 <= msg.msg_id <= 9999


@pytest.mark.parametrize(
    "function, args, error, message",
    [
        ("LK_register_msg", (None,), TypeError, REGISTER_TYPE_ERROR),
        ("LK_register_msg", ("open",), TypeError, REGISTER_TYPE_ERROR),
        ("LK_send_msg_request", ("open", b"data"), TypeError, SEND_TYPE_ERROR),
        ("LK_send_msg_request", ("open", 5), TypeError, SEND_TYPE_ERROR),
        # Conversion failures: the binding library's text names the function.
        ("LK_init", ("name", None, False), TypeError, "LK_init(): incompatible function arguments"),
        ("LK_init", ("name", "not callable", False), TypeError, "LK_init(): incompatible"),
        ("LK_create_IPCMsg", ("IPCMsg", "h", None), TypeError, "LK_create_IPCMsg(): incompatible"),
        ("LK_create_IPCMsg", ("IPCMsg", 5, print), TypeError, "LK_create_IPCMsg(): incompatible"),
        ("LK_unregister_msg", (1.0,), TypeError, "LK_unregister_msg(): incompatible"),
        ("LK_unregister_msg", (2**31,), TypeError, "LK_unregister_msg(): incompatible"),
        ("LK_focus_window", (b"title",), TypeError, "LK_focus_window(): incompatible"),
        ("LK_focus_window", (None,), TypeError, "LK_focus_window(): incompatible"),
        # A str without a UTF-8 form (a file name from sys.argv that is not
        # UTF-8): the message names the function, argument and character.
        ("LK_init", ("na\udc80me", print, False), RuntimeError,
         "LK_init: app_handle is not valid Unicode text (lone surrogate U+DC80 at index 2)"),
        ("LK_create_IPCMsg", ("IPCMsg", "\ud800", print), RuntimeError,
         "LK_create_IPCMsg: msg_handle is not valid Unicode text (lone surrogate U+D800 at index 0)"),
        ("LK_send_msg_request", ("op\udfffen", "x"), RuntimeError,
         "LK_send_msg_request: msg_handle is not valid Unicode text (lone surrogate U+DFFF at index 2)"),
        ("LK_send_msg_request", ("open", "caf\udc80.txt"), RuntimeError,
         "LK_send_msg_request: msg_data is not valid Unicode text (lone surrogate U+DC80 at index 3)"),
        ("LK_focus_window", ("Notes \U0001F600\udfff",), RuntimeError,
         "LK_focus_window: window_name is not valid Unicode text (lone surrogate U+DFFF at index 7)"),
        ("LK_create_IPCMsg", (None, "h", print), RuntimeError,
         "LK_create_IPCMsg: msg_obj must be a Lonekeep.IPCMsg, not None"),
    ],
)
def test_argument_errors(lk, function, args, error, message):
    args = tuple(lk.IPCMsg() if arg == "IPCMsg" else arg for arg in args)
    with pytest.raises(error) as raised:
        getattr(lk, function)(*args)
    assert type(raised.value) is error
    assert str(raised.value).startswith(message)
    for arg in args:
        if isinstance(arg, lk.IPCMsg):
            assert (arg.msg_id, arg.msg_handle) == (0, None)  # nothing of the body ran


def test_accepted_conversions(lk, primary_here):
    # None and numbers count as bool; an unknown id is passed on harmlessly.
    lk.LK_init(primary_here, lambda: None, None)
    lk.LK_init(primary_here, lambda: None, 0)
    lk.LK_unregister_msg(msg_id=4242)
    lk.LK_unregister_msg(-(2**31))
    assert lk.LK_is_loaded()


def test_register_of_a_fresh_ipcmsg_is_refused_by_the_library(lk, primary_here):
    # A record without a handle is a caller's logic error for the registry.
    with pytest.raises(RuntimeError, match="msg_handle is null"):
        lk.LK_register_msg(lk.IPCMsg())


def test_ids_of_records_in_use_are_distinct(lk):
    # 1500 draws from 9000 ids would repeat one with near certainty.
    records = [lk.IPCMsg() for _ in range(1500)]
    for record in records:
        lk.LK_create_IPCMsg(record, "open", print)
    assert len({record.msg_id for record in records}) == len(records)
    for record in records:
        lk.LK_unregister_msg(record.msg_id)


_libc = ctypes.CDLL(None, use_errno=True)
_IPC_CREAT, _IPC_EXCL, _IPC_NOWAIT = 0o1000, 0o2000, 0o4000


def _request_waits_in(queue):
    buffer = ctypes.create_string_buffer(8 + 8192)
    return _libc.msgrcv(queue, buffer, 8192, 0, _IPC_NOWAIT) > 0


def _send_while_the_queue_appears(lk, name, workdir):
    """LK_send_msg_request waits up to a second for the queue of a starting
    primary; another thread creates the queue meanwhile."""
    created = []

    def create_queue():
        time.sleep(0.2)
        created.append(_libc.msgget(ctypes.c_int(queue_key(name)), _IPC_CREAT | _IPC_EXCL | 0o600))

    def request_arrived():
        return bool(created) and _request_waits_in(created[0])

    return create_queue, lambda: lk.LK_send_msg_request("open", "x"), request_arrived


def _focus_while_the_tool_waits(lk, name, workdir):
    """The desktop's tool (a stand-in wmctrl) waits for a file that another
    thread creates."""
    tool = workdir / "wmctrl"
    tool.write_text(
        "#!/bin/sh\n"
        f"touch '{workdir}/started'\n"
        "i=0\n"
        f"while [ ! -e '{workdir}/gate' ]; do\n"
        "  i=$((i+1)); [ $i -gt 30 ] && exit 1; sleep 0.05\n"
        "done\n"
        f"touch '{workdir}/seen'\n"
    )
    tool.chmod(0o755)

    def open_gate():
        eventually(lambda: (workdir / "started").exists())
        (workdir / "gate").touch()

    return open_gate, lambda: lk.LK_focus_window("Notes"), lambda: (workdir / "seen").exists()


@pytest.mark.parametrize("scenario", [_send_while_the_queue_appears, _focus_while_the_tool_waits])
def test_blocking_calls_let_other_threads_run(lk, app_name, tmp_path, monkeypatch, scenario):
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.delenv("WAYLAND_DISPLAY", raising=False)
    # Another process holds the name: this one is a secondary.
    holder = os.open(lock_path(app_name), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(holder, fcntl.LOCK_EX)
        lk.LK_init(app_name, lambda: None, False)
        assert not lk.LK_is_primary_instance()
        other_thread, blocking_call, other_thread_ran_in_time = scenario(lk, app_name, tmp_path)
        thread = threading.Thread(target=other_thread)
        thread.start()
        blocking_call()
        assert other_thread_ran_in_time()
        thread.join(TIMEOUT)
    finally:
        lk.LK_release()
        os.close(holder)
