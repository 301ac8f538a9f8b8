import asyncio
import logging

import pytest

from ravu_inference.realtime_session.output_streamer.output_streamer import BaseOutputStreamer
from ravu_inference.realtime_session.schema import RealtimeEvent, RealtimeState

LOGGER = "ravu_inference.realtime_session.output_streamer.output_streamer"


class Plain(BaseOutputStreamer):
    async def handle(self, event):
        await super().handle(event)


def test_abstract_classes_are_refused():
    class Partial(BaseOutputStreamer):
        pass

    for cls in (BaseOutputStreamer, Partial):
        with pytest.raises(TypeError):
            cls()


async def test_lifecycle(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    streamer, state = Plain(), RealtimeState()
    await streamer.close()
    with pytest.raises(AttributeError, match=r"^'Plain' is not initialized\.$"):
        streamer._validate_initialization()
    await streamer.initialize(state)
    await streamer.initialize(state)
    assert streamer.state is state
    streamer._validate_initialization()
    with pytest.raises(NotImplementedError):
        await streamer.handle(RealtimeEvent.output_text("x"))
    await streamer.close()
    await streamer.close()
    assert streamer.state is None
    with pytest.raises(AttributeError, match="is not initialized"):
        streamer._validate_initialization()
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(LOGGER, "Starting 'Plain'. ")] * 2


async def test_initialize_and_close_yield_to_the_loop_first():
    streamer = Plain()
    task = asyncio.create_task(streamer.initialize(RealtimeState()))
    await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert streamer.state is None
