import asyncio
import logging

import pytest

from ravu_inference.realtime_session.input_streamer.input_streamer import BaseInputStreamer
from ravu_inference.realtime_session.schema import RealtimeState

LOGGER = "ravu_inference.realtime_session.input_streamer.input_streamer"


class Plain(BaseInputStreamer):
    async def stream_input(self):
        await super().stream_input()


class Hinted(Plain):
    _additional_message = "Speak now."


def test_abstract_classes_are_refused():
    class Partial(BaseInputStreamer):
        pass

    for cls in (BaseInputStreamer, Partial):
        with pytest.raises(TypeError):
            cls()
    assert BaseInputStreamer.state is None and BaseInputStreamer.input_queue is None


async def test_the_abstract_body_raises_not_implemented():
    with pytest.raises(NotImplementedError):
        await Plain().stream_input()


@pytest.mark.parametrize(("cls", "line"), [(Plain, "Starting 'Plain'. "),
                                            (Hinted, "Starting 'Hinted'. Speak now.")])
async def test_initialize_keeps_both_and_logs_the_start_line(caplog, cls, line):
    caplog.set_level(logging.INFO, logger=LOGGER)
    streamer, state, queue = cls(), RealtimeState(), asyncio.Queue()
    await streamer.initialize(state, queue)
    await streamer.initialize(state, queue)
    assert streamer.state is state and streamer.input_queue is queue
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(LOGGER, line)] * 2


async def test_close_drops_both_references_any_number_of_times():
    streamer, state = Plain(), RealtimeState()
    await streamer.close()
    await streamer.initialize(state, asyncio.Queue())
    await streamer.close()
    await streamer.close()
    assert streamer.state is None and streamer.input_queue is None
    assert state.get_terminated() is False


@pytest.mark.parametrize(("state", "queue"), [(None, None), (RealtimeState(), None), (None, asyncio.Queue())])
def test_validate_initialization_needs_both(state, queue):
    streamer = Plain()
    streamer.state, streamer.input_queue = state, queue
    with pytest.raises(AttributeError, match=r"^'Plain' is not initialized\.$"):
        streamer._validate_initialization()


async def test_check_termination_yields_then_cancels_once_terminated():
    streamer, state = Plain(), RealtimeState()
    await streamer.initialize(state, asyncio.Queue())
    ran = []
    asyncio.get_running_loop().call_soon(ran.append, True)
    await streamer._check_termination()
    assert ran == [True]
    state.set_terminated()
    for _ in range(2):
        with pytest.raises(asyncio.CancelledError):
            await streamer._check_termination()
