import logging

import pytest
from ravu_core import EventEmitter

from ravu_inference.realtime_session.output_streamer import ConsoleOutputStreamer, EventOutputStreamer
from ravu_inference.realtime_session.schema import RealtimeEvent, RealtimeState


async def test_prints_text_and_activities_and_drops_audio_and_images(capsys, caplog):
    caplog.set_level(logging.INFO)
    streamer = ConsoleOutputStreamer()
    assert isinstance(streamer, EventOutputStreamer)
    await streamer.initialize(RealtimeState())
    for event in (
        RealtimeEvent.input_text("hello"),
        RealtimeEvent.output_audio(b"\x00\x01"),
        RealtimeEvent.input_image(b"\xff\xd8"),
        RealtimeEvent(type="output", data="hi", data_type="text"),
        RealtimeEvent.activity("text_complete"),
        RealtimeEvent(type="activity", data="interruption", data_type="audio"),
    ):
        await streamer.handle(event)
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == 5
    assert "hello" in printed[1] and "hi" in printed[3] and "text_complete" in printed[4]
    assert not any("\\x00" in line or "interruption" in line for line in printed)
    assert caplog.messages == [
        "Starting 'ConsoleOutputStreamer'. Transcriptions will be printed to the console."]


async def test_each_streamer_asks_the_class_for_one_print_emitter(monkeypatch, capsys):
    made = []
    original = EventEmitter.with_print_handler.__func__

    def counting(cls):
        made.append(cls)
        return original(cls)

    monkeypatch.setattr(EventEmitter, "with_print_handler", classmethod(counting))
    streamers = [ConsoleOutputStreamer(), ConsoleOutputStreamer()]
    assert made == [EventEmitter, EventEmitter]
    assert streamers[0].event_emitter is not streamers[1].event_emitter
    await streamers[0].initialize(RealtimeState())
    await streamers[0].handle(RealtimeEvent.output_text("x"))
    await streamers[0].close()
    assert len(made) == 2


async def test_handle_before_initialize_prints_nothing(capsys):
    with pytest.raises(AttributeError, match=r"^'ConsoleOutputStreamer' is not initialized\.$"):
        await ConsoleOutputStreamer().handle(RealtimeEvent.output_text("x"))
    assert capsys.readouterr().out == ""
