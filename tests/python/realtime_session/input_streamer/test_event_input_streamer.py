import asyncio
import logging

import pytest

from ravu_inference.realtime_session.input_streamer import EventInputStreamer
from ravu_inference.realtime_session.schema import RealtimeActivityType, RealtimeEvent, RealtimeState


async def test_stream_input_returns_at_once_even_uninitialized():
    assert await EventInputStreamer().stream_input() is None


async def test_pushes_go_to_the_queue_in_order_and_only_while_initialized(caplog):
    caplog.set_level(logging.INFO)
    streamer, queue = EventInputStreamer(), asyncio.Queue()
    with pytest.raises(AttributeError, match=r"^'EventInputStreamer' is not initialized\.$"):
        streamer.push(RealtimeEvent.input_text("early"))
    await streamer.initialize(RealtimeState(), queue)
    assert caplog.messages[-1].endswith("Awaiting pushed input events.")
    events = [RealtimeEvent.input_text("a"), RealtimeEvent.input_audio(b"\x00\x01"),
              RealtimeEvent.activity(RealtimeActivityType.TERMINATION)]
    for e in events:
        streamer.push(e)
    assert queue.qsize() == 3
    assert [queue.get_nowait() for _ in range(3)] == events
    await streamer.close()
    with pytest.raises(AttributeError):
        streamer.push(RealtimeEvent.input_text("late"))
    assert queue.empty()
