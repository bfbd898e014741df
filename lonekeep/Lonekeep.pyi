"""Python bindings for the Lonekeep C library"""

from collections.abc import Callable
from typing import TypedDict

__version__: str

ACTIVATION_HANDLE: str
"""The request a secondary's LK_focus_window sends the primary first, with
its launch token (XDG_ACTIVATION_TOKEN under Wayland, else
DESKTOP_STARTUP_ID, else "") as payload. Register it to present your window
with that token where only the application may raise itself."""

class _IPCMsgRequest(TypedDict):
    """What a message callable receives: the request's handle and payload."""

    msg_handle: str
    msg_data: str | None

class IPCMsg:
    """A message registration: a handle text and the callable run for it."""

    def __init__(self) -> None: ...
    @property
    def msg_id(self) -> int:
        """Id assigned by LK_create_IPCMsg, 0 before."""
    @property
    def msg_handle(self) -> str | None:
        """Handle text, None before LK_create_IPCMsg."""

def LK_init(
    app_handle: str | bytes | bytearray,
    on_quit_callback: Callable[[], object],
    quit_immediate: bool,
) -> None:
    """Takes the single-instance lock. A secondary with quit_immediate runs
    on_quit_callback and ends the process with status 0."""

def LK_release() -> None:
    """Releases the lock, stops the threads and forgets every registration."""

def LK_is_loaded() -> bool:
    """True between a completed LK_init and LK_release."""

def LK_is_primary_instance() -> bool:
    """True in the primary instance."""

def LK_create_IPCMsg(
    msg_obj: IPCMsg,
    msg_handle: str | bytes | bytearray,
    callback: Callable[[_IPCMsgRequest], object],
) -> None:
    """Gives msg_obj an id and a handle; callback(dict) runs for requests with
    that handle, on the library's dispatcher thread."""

def LK_register_msg(msg_obj: IPCMsg) -> None:
    """Registers msg_obj with the library; the module keeps it alive until
    unregistered. Raises TypeError for anything but an IPCMsg."""

def LK_unregister_msg(msg_id: int) -> None:
    """Removes the registration with msg_id."""

def LK_send_msg_request(msg_handle: str | bytes | bytearray, msg_data: str | None) -> None:
    """In a secondary, hands the primary a request; silent on failure."""

def LK_get_process_id() -> int:
    """This process's id, or -1 before LK_init."""

def LK_focus_window(window_name: str) -> None:
    """Asks the desktop to bring the window with this exact title to the front."""
