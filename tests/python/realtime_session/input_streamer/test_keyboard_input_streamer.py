import asyncio
import logging
import os
import threading

import pytest

from ravu_inference.realtime_session.input_streamer import KeyboardInputStreamer
from ravu_inference.realtime_session.input_streamer.keyboard_input_streamer import DEFAULT_QUIT_CMD
from ravu_inference.realtime_session.schema import (
    RealtimeActivityType,
    RealtimeEvent,
    RealtimeEventType,
    RealtimeState,
)


class Console:
    """A pipe or a pseudo-terminal standing for the keyboard."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "pipe":
            self.read_fd, self.write_fd = os.pipe()
        else:
            self.write_fd, self.read_fd = os.openpty()

    def type(self, text):
        os.write(self.write_fd, text.encode() if isinstance(text, str) else text)

    def end(self):
        if self.kind == "pipe":
            os.close(self.write_fd)
            self.write_fd = -1
        else:
            os.write(self.write_fd, b"\x04")  # Ctrl-D at the start of a line

    def close(self):
        for fd in (self.read_fd, self.write_fd):
            if fd >= 0:
                os.close(fd)


@pytest.fixture(params=["pipe", "pty"])
def console(request):
    c = Console(request.param)
    yield c
    c.close()


async def started(console, quit_cmd=None):
    streamer = KeyboardInputStreamer(*(() if quit_cmd is None else (quit_cmd,)), _fd=console.read_fd)
    state, queue = RealtimeState(), asyncio.Queue()
    await streamer.initialize(state, queue)
    return streamer, state, queue


def drained(queue):
    events = []
    while not queue.empty():
        events.append(queue.get_nowait())
    return [(e.type, e.data) for e in events]


def texts(*lines):
    return [(RealtimeEventType.INPUT, line) for line in lines]


END = [(RealtimeEventType.ACTIVITY, RealtimeActivityType.TERMINATION)]


@pytest.mark.parametrize(
    ("quit_cmd", "typed", "queued"),
    [
        (None, "Hello World\n   \n\t\n\n  padded \n/quit \n /quit\n/QuIt\nafter\n",
         texts("Hello World", "  padded ", "/quit ", " /quit") + END),
        (None, "/quit\n", END),
        ("/bye", "/quit\n/BYE\n", texts("/quit") + END),
        ("/Bye", "/bYE\n", END),
    ],
)
async def test_lines_are_queued_as_typed_until_quit(console, quit_cmd, typed, queued):
    streamer, state, queue = await started(console, quit_cmd)
    console.type(typed)
    with pytest.raises(asyncio.CancelledError):
        await streamer.stream_input()
    assert drained(queue) == queued
    assert state.get_terminated() is True
    assert streamer.quit_cmd == (quit_cmd or DEFAULT_QUIT_CMD) == (quit_cmd or "/quit")


async def test_end_of_input_ends_like_quit(console):
    streamer, state, queue = await started(console)
    console.type("last words\n")
    console.end()
    with pytest.raises(asyncio.CancelledError):
        await streamer.stream_input()
    assert drained(queue) == texts("last words") + END
    assert state.get_terminated() is True


async def test_line_ends_and_invalid_bytes():
    c = Console("pipe")
    try:
        streamer, _, queue = await started(c)
        c.type(b"caf\xc3\xa9 \xff\r\nno end")
        c.end()
        with pytest.raises(asyncio.CancelledError):
            await streamer.stream_input()
        assert drained(queue) == texts("caf\u00e9 \ufffd", "no end") + END
    finally:
        c.close()


@pytest.mark.parametrize("content", [b"first\nsecond\n", None])
async def test_files_and_the_null_device_are_read_directly(tmp_path, content):
    path = tmp_path / "input.txt"
    if content is not None:
        path.write_bytes(content)
    fd = os.open(path if content is not None else os.devnull, os.O_RDONLY)
    try:
        streamer = KeyboardInputStreamer(_fd=fd)
        queue = asyncio.Queue()
        await streamer.initialize(RealtimeState(), queue)
        with pytest.raises(asyncio.CancelledError):
            await streamer.stream_input()
        assert drained(queue) == (texts("first", "second") if content else []) + END
    finally:
        os.close(fd)


async def test_termination_during_a_read_cancels_it_and_leaves_no_watcher(console):
    streamer, state, queue = await started(console)
    task = asyncio.create_task(streamer.stream_input())
    await asyncio.sleep(0.01)
    state.set_terminated()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert drained(queue) == []
    assert asyncio.get_running_loop().remove_reader(console.read_fd) is False


async def test_outside_cancellation_leaves_no_pending_read(console):
    streamer, state, queue = await started(console)
    task = asyncio.create_task(streamer.stream_input())
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert asyncio.get_running_loop().remove_reader(console.read_fd) is False
    assert state.get_terminated() is False
    # The reader is free again: a new read gets the next line.
    console.type("next\n")
    assert await streamer._session.read() == "next"


async def test_close_cancels_a_pending_read(console):
    streamer, state, _ = await started(console)
    reader = streamer._session
    pending = asyncio.create_task(reader.read())
    await asyncio.sleep(0.01)
    await streamer.close()
    await streamer.close()
    with pytest.raises(asyncio.CancelledError):
        await pending
    assert streamer._session is None and streamer.state is state
    assert asyncio.get_running_loop().remove_reader(console.read_fd) is False


async def test_a_failing_read_terminates_and_raises_with_its_cause(tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY)  # reading a directory fails with EISDIR
    try:
        streamer = KeyboardInputStreamer(_fd=fd)
        state = RealtimeState()
        await streamer.initialize(state, asyncio.Queue())
        with pytest.raises(RuntimeError, match=r"^Failed to read keyboard input: \[Errno 21\]") as info:
            await streamer.stream_input()
        assert isinstance(info.value.__cause__, IsADirectoryError)
        assert state.get_terminated() is True
    finally:
        os.close(fd)


async def test_a_second_concurrent_read_is_refused(console):
    streamer, state, _ = await started(console)
    first = asyncio.create_task(streamer._session.read())
    await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="^Failed to read keyboard input: ") as info:
        await streamer._read_input_with_termination_check()
    assert type(info.value.__cause__) is RuntimeError
    assert state.get_terminated() is True
    console.type("for the first\n")
    assert await first == "for the first"


async def test_lifecycle_lines_and_no_thread(console, caplog):
    caplog.set_level(logging.INFO)
    threads = threading.active_count()
    streamer = KeyboardInputStreamer(_fd=console.read_fd)
    await streamer.close()
    assert streamer._session is None
    with pytest.raises(AttributeError, match=r"^'KeyboardInputStreamer' is not initialized\.$"):
        await streamer.stream_input()
    streamer, _, queue = await started(console)
    first_reader = streamer._session
    await streamer.initialize(streamer.state, queue)
    assert streamer._session is not first_reader
    console.type("hi\n/quit\n")
    with pytest.raises(asyncio.CancelledError):
        await streamer.stream_input()
    assert threading.active_count() == threads
    assert caplog.messages == [
        "Type '/quit' to end the conversation.",
        "Starting 'KeyboardInputStreamer'. Type and press Enter to send a message.",
        "Starting 'KeyboardInputStreamer'. Type and press Enter to send a message.",
        "Type '/quit' to end the conversation.",
    ]


async def test_stream_input_reads_through_the_hook_on_self():
    lines = iter(["typed", "/quit"])

    class Scripted(KeyboardInputStreamer):
        async def _read_input_with_termination_check(self):
            return next(lines)

    streamer, queue = Scripted(), asyncio.Queue()
    await streamer.initialize(RealtimeState(), queue)
    with pytest.raises(asyncio.CancelledError):
        await streamer.stream_input()
    assert queue.get_nowait() == RealtimeEvent.input_text("typed")
    assert queue.get_nowait() == RealtimeEvent.activity(RealtimeActivityType.TERMINATION)
