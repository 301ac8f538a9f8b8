import logging

import pytest
from ravu_core import Event, EventEmitter

from ravu_inference.realtime_session.output_streamer import EventOutputStreamer
from ravu_inference.realtime_session.output_streamer.event_output_streamer import ROLE_MAP
from ravu_inference.realtime_session.schema import (
    RealtimeActivityType,
    RealtimeEvent,
    RealtimeEventType,
    RealtimeState,
)
from ravu_inference.schema import ActivityEvent


class Recorder:
    """Any object with an async `emit` is an emitter to the streamer."""

    def __init__(self):
        self.events = []

    async def emit(self, event):
        self.events.append(event)


def shape(event):
    if isinstance(event, ActivityEvent):
        return ("activity", event.value)
    if event.type.endswith("_transcription_start"):
        return ("start", event.type)
    return ("value", event.value, event.value_type)


@pytest.fixture
async def streamer():
    s = EventOutputStreamer(Recorder())
    await s.initialize(RealtimeState())
    return s


I, O = RealtimeEvent.input_text, RealtimeEvent.output_text
DONE = RealtimeEvent.activity(RealtimeActivityType.TEXT_COMPLETE)


@pytest.mark.parametrize(
    ("events", "emitted", "mode"),
    [
        ([I("hi"), I(" there ")],
         [("start", "user_transcription_start"), ("value", "hi", None), ("value", " there ", None)],
         RealtimeEventType.INPUT),
        ([I("q"), O("a"), I("")],
         [("start", "user_transcription_start"), ("value", "q", None),
          ("start", "assistant_transcription_start"), ("value", "a", None),
          ("start", "user_transcription_start"), ("value", "", None)],
         RealtimeEventType.INPUT),
        ([O("a"), DONE, O("b")],
         [("start", "assistant_transcription_start"), ("value", "a", None),
          ("activity", {"type": "text_complete"}),
          ("start", "assistant_transcription_start"), ("value", "b", None)],
         RealtimeEventType.OUTPUT),
        # Audio opens no transcript and keeps the mode; images emit nothing.
        ([RealtimeEvent.output_audio(b"\x01\x00"), RealtimeEvent.input_image(b"\xff")],
         [("value", b"\x01\x00", "audio")], RealtimeEventType.ACTIVITY),
        ([O("a"), RealtimeEvent.input_audio(b"pcm"), O("b")],
         [("start", "assistant_transcription_start"), ("value", "a", None),
          ("value", b"pcm", "audio"), ("value", "b", None)],
         RealtimeEventType.OUTPUT),
        ([RealtimeEvent.activity("tool_call", {"id": "c1", "args": {"x": 1}})],
         [("activity", {"type": "tool_call", "id": "c1", "args": {"x": 1}})],
         RealtimeEventType.ACTIVITY),
        # The activity's kind wins over a "type" entry of its metadata.
        ([RealtimeEvent.activity("tool_call_complete", {"type": "other", "output": 1})],
         [("activity", {"type": "tool_call_complete", "output": 1})],
         RealtimeEventType.ACTIVITY),
    ],
)
async def test_transcript_sequence(streamer, events, emitted, mode):
    given = [e.model_copy(deep=True) for e in events]
    for event in events:
        await streamer.handle(event)
    assert events == given
    assert [shape(e) for e in streamer.event_emitter.events] == emitted
    assert await streamer.state.get_console_mode() is mode


async def test_audio_bytes_pass_unchanged(streamer):
    audio = bytes(range(256))
    await streamer.handle(RealtimeEvent.output_audio(audio))
    (event,) = streamer.event_emitter.events
    assert type(event) is Event and event.value is audio and event.value_type == "audio"


async def test_two_streamers_each_emit_their_own_start_events():
    state = RealtimeState()
    first, second = EventOutputStreamer(Recorder()), EventOutputStreamer(Recorder())
    for s in (first, second):
        await s.initialize(state)
    for event in (I("q"), O("a"), DONE, O("b")):
        for s in (first, second):
            await s.handle(event)
    assert [shape(e) for e in first.event_emitter.events] == \
        [shape(e) for e in second.event_emitter.events]
    assert [shape(e) for e in first.event_emitter.events].count(
        ("start", "assistant_transcription_start")) == 2


async def test_initialize_opens_no_transcript(streamer):
    await streamer.handle(I("a"))
    await streamer.initialize(streamer.state)
    await streamer.handle(I("b"))
    assert [shape(e) for e in streamer.event_emitter.events].count(
        ("start", "user_transcription_start")) == 2


async def test_the_real_emitter_and_the_start_line(caplog):
    caplog.set_level(logging.INFO)
    seen = []
    s = EventOutputStreamer(EventEmitter([seen.append]))
    with pytest.raises(AttributeError, match=r"^'EventOutputStreamer' is not initialized\.$"):
        await s.handle(O("x"))
    assert seen == []
    await s.initialize(RealtimeState())
    await s.handle(O("x"))
    assert [e.type for e in seen] == ["assistant_transcription_start", "response"]
    assert caplog.messages == [
        "Starting 'EventOutputStreamer'. Output events will be emitted via the event emitter."]
    assert ROLE_MAP == {RealtimeEventType.INPUT: "user", RealtimeEventType.OUTPUT: "assistant"}


async def test_emitter_failures_propagate(streamer):
    class Broken:
        async def emit(self, event):
            raise OSError("gone")

    streamer.event_emitter = Broken()
    with pytest.raises(OSError, match="gone"):
        await streamer.handle(DONE)
    assert await streamer.state.get_console_mode() is RealtimeEventType.ACTIVITY
