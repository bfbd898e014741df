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
    that handle, on the library's dispatcher thread, or inside
    LK_dispatch_pending once LK_get_dispatch_fd has been called."""

def LK_register_msg(msg_obj: IPCMsg) -> None:
    """Registers msg_obj with the library; the module keeps it alive until
    unregistered. Raises TypeError for anything but an IPCMsg."""

def LK_unregister_msg(msg_id: int) -> None:
    """Removes the registration with msg_id."""

def LK_send_msg_request(msg_handle: str | bytes | bytearray, msg_data: str | None) -> None:
    """In a secondary, hands the primary a request; a request that is not
    delivered leaves one line on stderr (no exception, no return value)."""

def LK_send_msg_request_wait(
    msg_handle: str | bytes | bytearray, msg_data: str | None, timeout_ms: int
) -> tuple[int, str | None]:
    """In a secondary, hands the primary a request and waits for its answer,
    at most timeout_ms (-1: as long as the primary lives). Returns (1, text)
    when a callable handled it (text None when it gave none), (0, None) when
    the primary has no callable for the handle, (-1, None) in every other
    case. Releases the interpreter lock while it waits; LK_release waits for
    it to end."""

def LK_reply(text: str | None) -> None:
    """Inside a message callable: answers the request being handled with
    text (None: no text). A later call replaces it; the answer goes out when
    the callable returns. Does nothing elsewhere."""

def LK_defer_reply() -> int:
    """Inside a message callable: keeps the answer open past its return and
    returns a ticket (> 0) for LK_reply_to; 0 outside a callable."""

def LK_reply_to(ticket: int, text: str | None) -> None:
    """Answers the request behind ticket, from any thread. Unknown or spent
    tickets are ignored; LK_release answers open ones with -1."""

def LK_get_process_id() -> int:
    """This process's id, or -1 before LK_init."""

def LK_focus_window(window_name: str) -> None:
    """Asks the desktop to bring the window with this exact title to the front."""

def LK_activate_primary(timeout_ms: int) -> int:
    """In a secondary, asks the primary to present its window: sends
    ACTIVATION_HANDLE with the launch token and waits at most timeout_ms
    (-1: as long as the primary lives). When the primary's callable answers
    with its window's title (LK_reply), the desktop is asked to bring that
    window to the front. Returns 1 when handled, 0 when the primary has no
    callable for ACTIVATION_HANDLE, -1 when no primary answered in time (and
    in the primary). Releases the interpreter lock while it waits."""

def LK_get_dispatch_fd() -> int:
    """In the primary, a descriptor that polls readable while requests wait
    (watch it with loop.add_reader or a Tk file handler). The first call
    moves every later callable into LK_dispatch_pending, until LK_release,
    which closes the descriptor. The same descriptor on every call; -1 in a
    secondary, before LK_init and after LK_release."""

def LK_dispatch_pending() -> int:
    """Runs on the calling thread the callables of the requests that waited
    when it was called, in arrival order, and returns how many ran. A
    callable's exception is reported like on the dispatcher thread and the
    next request still runs, except SystemExit and KeyboardInterrupt, which
    leave this call with the later requests still queued. 0 before
    LK_get_dispatch_fd."""

class Launch:
    """A launch a secondary forwarded, from the launch handler to finish().
    Arguments, working directory and environment arrive as bytes and are
    decoded with the file system encoding and surrogateescape, so
    os.fsencode gives the bytes back. A Launch dropped unfinished ends the
    launch: the secondary's forward_launch returns -1."""

    @property
    def argv(self) -> list[str]:
        """The secondary's arguments, argv[0] included."""
    @property
    def cwd(self) -> str:
        """The secondary's working directory."""
    @property
    def environ(self) -> dict[str, str]:
        """The secondary's environment (a copy)."""
    def print(self, text: str | bytes) -> None:
        """Writes text to the secondary's stdout, in order with printerr.
        Waits while the secondary does not read; RuntimeError once finished."""
    def printerr(self, text: str | bytes) -> None:
        """Writes text to the secondary's stderr."""
    def finish(self, status: int) -> None:
        """Ends the launch: the secondary's forward_launch returns status
        (modulo 256). From any thread; RuntimeError when called twice."""

def forward_launch(argv: list[str | bytes] | None = None, timeout_ms: int = -1) -> int:
    """In a secondary: forwards argv (default sys.argv, argv[0] included),
    the working directory and the environment to the primary, and shows
    what it prints. timeout_ms bounds the wait until the primary takes the
    launch (-1: as long as it lives). Returns the primary's exit status
    (0-255), -1 when no primary took the launch in time or it ended
    unfinished, -2 when the primary does not handle launches. Ctrl+C ends
    the wait (KeyboardInterrupt)."""

def set_launch_handler(handler: Callable[[Launch], object] | None) -> None:
    """In the primary: handler(launch) takes every forwarded launch, where
    message callables run; None removes it. A handler that raises is
    reported, and its unfinished launch ends with status 1."""
