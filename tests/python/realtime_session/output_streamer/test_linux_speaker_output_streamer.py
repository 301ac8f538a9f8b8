import asyncio
import logging
import sys

import pytest

from ravu_inference.realtime_session.output_streamer import LinuxSpeakerOutputStreamer
from ravu_inference.realtime_session.output_streamer.linux_speaker_output_streamer import PLAY_CMD
from ravu_inference.realtime_session.schema import RealtimeActivityType, RealtimeEvent, RealtimeState


def test_command_line():
    assert PLAY_CMD == ["aplay", "-f", "S16_LE", "-c", "1", "-r", "24000", "-t", "raw", "-"]


async def test_other_systems_refuse_at_initialize(monkeypatch, tools):
    monkeypatch.setattr(sys, "platform", "win32")
    streamer = LinuxSpeakerOutputStreamer()
    with pytest.raises(OSError, match=r"'LinuxSpeakerOutputStreamer' is only supported on the following systems: linux\."):
        await streamer.initialize(RealtimeState())
    assert streamer.state is None and streamer.play_process is None and tools.calls() == []


async def test_audio_is_played_byte_for_byte_and_other_events_are_ignored(tools, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    tools.set()
    streamer = LinuxSpeakerOutputStreamer()
    with pytest.raises(AttributeError):
        await streamer.handle(RealtimeEvent.output_audio(b"\x00\x00"))
    await streamer.initialize(RealtimeState())
    assert caplog.messages[-1] == "Starting 'LinuxSpeakerOutputStreamer'. Audio will be played through your speakers."
    pauses = []
    sleep = asyncio.sleep
    monkeypatch.setattr(asyncio, "sleep", lambda s, *a: pauses.append(s) or sleep(s, *a))
    chunks = [bytes(range(256)) * 10, b"", b"\x01\x02" * 999]
    await streamer.handle(RealtimeEvent.output_text("hello"))
    await streamer.handle(RealtimeEvent.activity(RealtimeActivityType.INTERRUPTION))
    await streamer.handle(RealtimeEvent.input_image(b"\xff\xd8"))
    assert pauses == []
    await streamer.handle(RealtimeEvent.output_audio(chunks[0]))
    await streamer.handle(RealtimeEvent.input_audio(chunks[1]))
    await streamer.handle(RealtimeEvent.output_audio(chunks[2]))
    assert pauses == [0.01] * 3
    for _ in range(500):
        if len(tools.played()) == len(b"".join(chunks)):
            break
        await sleep(0.01)
    assert tools.played() == b"".join(chunks)
    assert [c["argv"][1:] for c in tools.calls()] == [PLAY_CMD[1:]]
    await streamer.close()
    assert streamer.play_process.returncode is not None and streamer.state is None
    await streamer.close()


async def test_a_dead_player_gives_a_cancellation_without_cause(tools):
    tools.set(mode="die")
    streamer = LinuxSpeakerOutputStreamer()
    await streamer.initialize(RealtimeState())
    await streamer.play_process.wait()
    with pytest.raises(asyncio.CancelledError) as caught:
        for _ in range(50):
            await streamer.handle(RealtimeEvent.output_audio(b"\x00\x00" * 1000))
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    await streamer.handle(RealtimeEvent.output_text("still fine"))
    await streamer.close()
    assert streamer.state is None


async def test_close_without_a_player(tools):
    streamer = LinuxSpeakerOutputStreamer()
    await streamer.close()
    tools.remove("aplay")
    with pytest.raises(OSError):
        await streamer.initialize(RealtimeState())
    assert streamer.state is not None and streamer.play_process is None
    await streamer.close()
    assert streamer.state is None
