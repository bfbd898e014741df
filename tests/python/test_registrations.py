"""What the module's bookkeeping of registrations means for a program: this
test process is the primary, and real secondary processes send to it."""

import gc
import queue
import threading
import weakref

import pytest

from conftest import TIMEOUT, wait_until_receiving


class Inbox:
    """Collects requests delivered to this process's callables, by label."""

    def __init__(self):
        self._items = queue.Queue()

    def callable(self, label):
        def receive(msg):
            self._items.put((label, msg["msg_handle"], msg["msg_data"], threading.current_thread()))

        return receive

    def next(self):
        try:
            return self._items.get(timeout=TIMEOUT)
        except queue.Empty:
            pytest.fail(f"no request arrived within {TIMEOUT}s")

    def until_done(self):
        """Everything delivered up to the next "done" request, which the
        secondary sends last: the dispatcher runs requests in order, so a
        request not seen by then was dropped."""
        items = []
        while (item := self.next())[0] != "done":
            items.append(item[:3])
        return items


@pytest.fixture
def inbox(lk, primary_here):
    box = Inbox()
    done = lk.IPCMsg()
    lk.LK_create_IPCMsg(done, "done", box.callable("done"))
    lk.LK_register_msg(done)
    return box


def set_up(lk, handle, callback, other_ids=(), cls=None):
    """An IPCMsg set up for handle, with an id none of other_ids has (ids
    are random and may repeat)."""
    msg = (cls or lk.IPCMsg)()
    lk.LK_create_IPCMsg(msg, handle, callback)
    while msg.msg_id in other_ids:
        lk.LK_create_IPCMsg(msg, handle, callback)
    return msg


def test_request_runs_callable_on_dispatcher_thread(lk, inbox, run_secondary, token):
    lk.LK_register_msg(set_up(lk, "open", inbox.callable("open")))
    run_secondary(("open", token), ("done", ""))
    label, handle, data, thread = inbox.next()
    assert (label, handle, data) == ("open", "open", token)
    assert thread is not threading.main_thread()


def test_registered_object_lives_until_unregistered(lk, inbox, run_secondary, token):
    class Msg(lk.IPCMsg):  # a Python subclass can be weakly referenced
        pass

    msg = set_up(lk, "open", inbox.callable("open"), cls=Msg)
    msg_id, alive = msg.msg_id, weakref.ref(msg)
    lk.LK_register_msg(msg)
    del msg
    gc.collect()
    assert alive() is not None

    # The library's record still points at the object's handle text.
    run_secondary(("open", token), ("done", ""))
    assert inbox.until_done() == [("open", "open", token)]

    lk.LK_unregister_msg(msg_id)
    gc.collect()
    assert alive() is None
    run_secondary(("open", token), ("done", ""))
    assert inbox.until_done() == []


def test_objects_sharing_a_handle_share_one_callable(lk, inbox, run_secondary, capsys):
    first = set_up(lk, "shared", inbox.callable("first"))
    second = set_up(lk, "shared", inbox.callable("second"), other_ids={first.msg_id})
    lk.LK_register_msg(first)
    lk.LK_register_msg(second)

    run_secondary(("shared", "1"), ("done", ""))
    assert inbox.until_done() == [("second", "shared", "1")]  # the later callable

    # Unregistering the second object removes the handle's callable, while
    # the library still dispatches the first object's registration: the
    # request is dropped without a word.
    lk.LK_unregister_msg(second.msg_id)
    run_secondary(("shared", "2"), ("done", ""))
    assert inbox.until_done() == []
    assert capsys.readouterr().out == ""


def test_release_forgets_everything_and_init_starts_afresh(lk, inbox, run_secondary, app_name):
    before = inbox.callable("before")
    callable_alive = weakref.ref(before)
    lk.LK_register_msg(set_up(lk, "open", before))
    del before

    lk.LK_release()
    gc.collect()
    assert callable_alive() is None  # the module dropped its reference
    assert not lk.LK_is_loaded()

    lk.LK_init(app_name, lambda: None, False)
    assert lk.LK_is_primary_instance()
    wait_until_receiving(app_name)
    done = set_up(lk, "done", inbox.callable("done"))
    lk.LK_register_msg(done)
    lk.LK_register_msg(set_up(lk, "open", inbox.callable("after"), other_ids={done.msg_id}))
    run_secondary(("open", "x"), ("done", ""))
    assert inbox.until_done() == [("after", "open", "x")]


def test_empty_handle_keeps_its_callable_until_release(lk, primary_here):
    def callback(msg):
        pass

    alive = weakref.ref(callback)
    msg = set_up(lk, "", callback)
    lk.LK_register_msg(msg)
    del callback
    lk.LK_unregister_msg(msg.msg_id)
    gc.collect()
    assert alive() is not None
    lk.LK_release()
    gc.collect()
    assert alive() is None
