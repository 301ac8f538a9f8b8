import asyncio
import logging

import pytest

from ravu_inference.realtime_session.output_streamer import WindowsSpeakerOutputStreamer
from ravu_inference.realtime_session.schema import RealtimeActivityType, RealtimeEvent, RealtimeState


@pytest.fixture
def pauses(monkeypatch):
    recorded, sleep = [], asyncio.sleep
    monkeypatch.setattr(asyncio, "sleep", lambda s, *a: recorded.append(s) or sleep(s, *a))
    return recorded


async def test_refused_at_initialize_on_linux():
    streamer = WindowsSpeakerOutputStreamer()
    with pytest.raises(OSError, match=r"^The 'WindowsSpeakerOutputStreamer' is only supported on the following systems: win\.$"):
        await streamer.initialize(RealtimeState())
    assert streamer.state is None and streamer.stream is None
    await streamer.close()


async def test_audio_is_written_as_samples_and_other_events_are_ignored(portaudio, caplog, pauses):
    caplog.set_level(logging.INFO)
    streamer = WindowsSpeakerOutputStreamer()
    with pytest.raises(AttributeError):
        await streamer.handle(RealtimeEvent.output_text("early"))
    await streamer.initialize(RealtimeState())
    assert caplog.messages[-1] == "Starting 'WindowsSpeakerOutputStreamer'. Audio will be played through your speakers."
    assert portaudio.opened() == {"in": 0, "out": 1, "rate": 24000.0, "format": 8, "callback": False}
    await streamer.handle(RealtimeEvent.output_text("text"))
    await streamer.handle(RealtimeEvent.activity(RealtimeActivityType.INTERRUPTION))
    assert portaudio.written() == b"" and pauses == []
    await streamer.handle(RealtimeEvent.output_audio(b"\xff\x7f\x01\x80\x00\x00"))
    await streamer.handle(RealtimeEvent.input_audio(bytes(range(256)) * 18 + bytes(192)))
    assert portaudio.written() == b"\xff\x7f\x01\x80\x00\x00" + bytes(range(256)) * 18 + bytes(192)
    assert pauses.count(0.01) == 2
    with pytest.raises(ValueError):
        await streamer.handle(RealtimeEvent.output_audio(b"\x00" * 4801))
    assert len(portaudio.written()) == 4806 and pauses.count(0.01) == 2
    await streamer.close()
    assert portaudio.open_streams() == 0 and streamer.state is None


async def test_a_failing_write_becomes_a_cancellation_without_cause(portaudio):
    streamer = WindowsSpeakerOutputStreamer()
    await streamer.initialize(RealtimeState())
    portaudio.fail("Pa_WriteStream")
    with pytest.raises(asyncio.CancelledError) as caught:
        await streamer.handle(RealtimeEvent.output_audio(b"\x00\x00"))
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    await streamer.close()


async def test_close_waits_for_the_write_in_progress(portaudio):
    # The fake aborts the process if the stream is stopped or closed during a write.
    streamer = WindowsSpeakerOutputStreamer()
    await streamer.initialize(RealtimeState())
    portaudio.hold_writes(True)
    writing = asyncio.create_task(streamer.handle(RealtimeEvent.output_audio(b"\x01\x00" * 2400)))
    while not portaudio.in_write():
        await asyncio.sleep(0.005)
    writing.cancel()
    closing = asyncio.create_task(streamer.close())
    await asyncio.sleep(0.1)
    assert not closing.done()
    portaudio.hold_writes(False)
    await asyncio.wait_for(closing, 10)
    assert portaudio.open_streams() == 0 and portaudio.written() == b"\x01\x00" * 2400
    with pytest.raises(asyncio.CancelledError):
        await writing


async def test_failures_around_the_stream(portaudio):
    streamer = WindowsSpeakerOutputStreamer()
    portaudio.fail("Pa_OpenDefaultStream")
    with pytest.raises(OSError, match="Device unavailable"):
        await streamer.initialize(RealtimeState())
    assert streamer.state is not None and streamer.stream is None
    with pytest.raises(AttributeError):
        await streamer.handle(RealtimeEvent.output_audio(b"\x00\x00"))
    await streamer.close()
    await streamer.initialize(RealtimeState())
    portaudio.fail("Pa_StopStream")
    await streamer.close()  # a failing stop is ignored; the stream stays unclosed
    assert streamer.state is None and portaudio.open_streams() == 1
    streamer.stream.close()
    assert portaudio.open_streams() == 0
