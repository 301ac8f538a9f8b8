"""The LiveKit realtime session against a fake room with the SDK's call surface (no
LiveKit server runs here), with the SDK's own frames, audio source and local track:
credentials, the access token, room setup, input publishing, transcriptions, the noise
gate and resampling of received audio, and the ways a conversation ends."""

import asyncio
import base64
import hashlib
import hmac
import json
import logging
import math
import re
import struct
import sys
import time

import pytest

rtc = pytest.importorskip("livekit.rtc")

from ravu_core.retry import RetryConfig  # noqa: E402

import ravu_inference._resample as _resample  # noqa: E402
import ravu_inference.realtime_session.livekit_realtime_session as livekit_module  # noqa: E402
from ravu_inference.realtime_session.livekit_realtime_session import (  # noqa: E402
    PCM16_MAX_ABS_VALUE,
    Key,
    LiveKitRealtimeOrchestrator,
    LiveKitRealtimeSession,
)
from ravu_inference.realtime_session.schema import RealtimeEvent, RealtimeState  # noqa: E402
from tests.fakes import livekit_room as fake  # noqa: E402
from tests.fakes.realtime_ws import Pushed, Recorder  # noqa: E402

URL = "wss://livekit.example.test"
KEY, SECRET = "lk-key", "lk-secret-0123456789abcdef0123456789"
TERMINATION = RealtimeEvent.activity("termination")
BETA = ("The 'LiveKitRealtimeSession' class is currently in beta and may be subject to changes in the future.\n"
        "It is intended only for quick prototyping in local environments.\n"
        "Please avoid using it in production environments.")
ENDED = "Conversation ended successfully."
TEXT_WARNING = "Text input is currently not supported in LiveKit realtime session."
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


@pytest.fixture(autouse=True)
def room(monkeypatch):
    fake.install(monkeypatch)
    # The SDK's native side logs through "livekit" about the machine (no video device, its
    # audio statistics), from its own thread: the tests read the session's records only.
    monkeypatch.setattr(logging.getLogger("livekit"), "disabled", True)
    monkeypatch.delenv("LIVEKIT_API_KEY", raising=False)
    monkeypatch.delenv("LIVEKIT_API_SECRET", raising=False)
    return fake.Room


def session(**kwargs):
    kwargs = {"api_key": KEY, "api_secret": SECRET, "room_name": "room", "identity": "me", **kwargs}
    return LiveKitRealtimeSession(URL, retry_config=RetryConfig(max_retries=0, timeout=20), **kwargs)


def pcm(*samples):
    return struct.pack(f"<{len(samples)}h", *samples)


def frame(samples, rate=48000):
    data = pcm(*samples) if not isinstance(samples, bytes) else samples
    return rtc.AudioFrame(data=data, sample_rate=rate, num_channels=1, samples_per_channel=len(data) // 2)


class Ender(Pushed):
    """Puts its events, then TERMINATION once `done` is set."""

    def __init__(self, *events):
        super().__init__(*events)
        self.done = asyncio.Event()

    async def stream_input(self):
        for event in self.events:
            await self.input_queue.put(event)
        await self.done.wait()
        await self.input_queue.put(TERMINATION)


async def until(predicate, seconds=5):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        await asyncio.sleep(0.005)


def decode(segment):
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))


# ---- construction and credentials ----

@pytest.mark.parametrize(
    "args, env, expected",
    [
        ({"api_key": "a", "api_secret": "s"}, {}, ("a", "s")),
        ({"api_key": "", "api_secret": "s"}, {"LIVEKIT_API_KEY": "from-env"}, ("from-env", "s")),
        ({"api_key": None}, {"LIVEKIT_API_KEY": "k", "LIVEKIT_API_SECRET": "v"}, ("k", "v")),
        ({"api_key": "a", "api_secret": "s"}, {"LIVEKIT_API_KEY": "k", "LIVEKIT_API_SECRET": "v"}, ("a", "s")),
        ({"api_key": " a "}, {"LIVEKIT_API_SECRET": " v "}, (" a ", " v ")),
    ],
)
def test_credentials_come_from_arguments_then_the_environment(monkeypatch, args, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    s = LiveKitRealtimeSession(URL, **args)
    assert (s.api_key, s.api_secret) == expected


@pytest.mark.parametrize(
    "args, env, message",
    [
        ({}, {}, "If `api_key` is not provided, the `LIVEKIT_API_KEY` environment variable must be set."),
        ({}, {"LIVEKIT_API_KEY": "", "LIVEKIT_API_SECRET": "v"},
         "If `api_key` is not provided, the `LIVEKIT_API_KEY` environment variable must be set."),
        ({"api_key": "a"}, {}, "If `api_secret` is not provided, the `LIVEKIT_API_SECRET` environment variable must be set."),
        ({"api_key": "a", "api_secret": ""}, {"LIVEKIT_API_SECRET": ""},
         "If `api_secret` is not provided, the `LIVEKIT_API_SECRET` environment variable must be set."),
    ],
)
def test_a_missing_credential_is_a_value_error(monkeypatch, args, env, message):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as raised:
        LiveKitRealtimeSession(URL, **args)
    assert str(raised.value) == message


@pytest.mark.parametrize("field", ["api_key", "api_secret", "room_name", "identity"])
def test_a_credential_or_name_that_is_not_text_is_a_type_error(field):
    with pytest.raises(TypeError, match=field):
        session(**{field: 12})


def test_construction_logs_the_beta_notice_and_keeps_the_fields(caplog):
    with caplog.at_level(logging.INFO):
        s = session(room_name=None, identity="")
    assert [r.getMessage() for r in caplog.records] == [BETA]
    assert s.url == URL and s.retry_config.max_retries == 0
    assert UUID.match(s.room_name) and UUID.match(s.identity) and s.room_name != s.identity
    assert list(vars(s))[-5:] == ["url", "api_key", "api_secret", "room_name", "identity"]
    assert SECRET not in repr(s)


def test_the_module_constants():
    assert (Key.INPUT_AUDIO, Key.LK_TRANSCRIPTION, Key.LK_TRANSCRIPTION_FINAL, Key.TRACK_SUBSCRIBED, Key.TRUE) == (
        "input_audio", "lk.transcription", "lk.transcription_final", "track_subscribed", "true")
    assert Key.__doc__ == "Defines valid keys in LiveKit Realtime Session."
    assert PCM16_MAX_ABS_VALUE == 32768.0 and isinstance(PCM16_MAX_ABS_VALUE, float)


# ---- the access token ----

@pytest.mark.parametrize("room_name, identity", [("room", "me"), ("sala ü \"q\"", "🙂 id\\x")])
def test_the_token_is_hs256_over_the_server_sdks_claims(room_name, identity):
    api = pytest.importorskip("livekit.api")
    s = session(room_name=room_name, identity=identity)
    before = int(time.time())
    token = s._generate_token()
    header, claims, signature = token.split(".")
    expected = hmac.new(SECRET.encode(), f"{header}.{claims}".encode(), hashlib.sha256).digest()
    assert decode(signature) == expected
    assert decode(header) == b'{"alg":"HS256","typ":"JWT"}'
    ours = json.loads(decode(claims))
    assert before <= ours["nbf"] <= int(time.time()) and ours["exp"] == ours["nbf"] + 6 * 3600
    sdk_token = (api.AccessToken(api_key=KEY, api_secret=SECRET).with_identity(identity)
                 .with_grants(api.VideoGrants(room_join=True, room=room_name)).to_jwt())
    sdk_claims = decode(sdk_token.split(".")[1])
    # The same text, but for the moment each was made.
    times = re.compile(rb'"nbf":\d+,"exp":\d+')
    assert times.sub(b"", decode(claims)) == times.sub(b"", sdk_claims)
    assert sdk_token.split(".")[0] == header


async def test_each_run_joins_the_same_room_with_a_new_token(room, monkeypatch):
    s = session(room_name=None, identity=None)
    tokens = iter(["t1", "t2"])
    monkeypatch.setattr(LiveKitRealtimeSession, "_generate_token", lambda self: next(tokens))
    for _ in range(2):
        await asyncio.wait_for(s.start([Pushed(TERMINATION)], [Recorder()]), 10)
    assert [r.calls[0] for r in room.made] == [("connect", URL, "t1", ()), ("connect", URL, "t2", ())]
    assert len({s.room_name, s.identity}) == 2


# ---- room setup, input publishing ----

async def test_room_setup_publishes_the_microphone_track_and_registers_the_handlers(room):
    inputs = [Pushed(RealtimeEvent(type="input", data=pcm(1, 2) * 1600, data_type="audio"), TERMINATION)]
    await asyncio.wait_for(session().start(inputs, [Recorder()]), 10)
    (r,) = room.made
    assert r.args == () and r.calls[0][:2] == ("connect", URL)
    ((track, options),) = r.local_participant.published
    (source,) = fake.RecordingSource.made
    assert isinstance(track, rtc.LocalAudioTrack) and track.name == "input_audio"
    assert options.source == rtc.TrackSource.SOURCE_MICROPHONE
    assert source.args == (16000, 1)
    assert [name for name in r.handlers] == ["track_subscribed", "disconnected"]
    assert list(r.text_handlers) == ["lk.transcription"]
    assert source.closed == 1 and r.calls[-1] == ("disconnect",)


@pytest.mark.parametrize(
    "chunks, sent",
    [
        ([3200], [(3200, 1600)]),
        ([0], [(0, 0)]),
        # A chunk ending inside a sample hands its last byte to the next one.
        ([3201, 1], [(3200, 1600), (2, 1)]),
        ([3, 3, 3], [(2, 1), (4, 2), (2, 1)]),
    ],
)
async def test_input_audio_becomes_16khz_mono_frames(chunks, sent):
    data = bytes(range(256)) * 40
    events, at = [], 0
    for size in chunks:
        events.append(RealtimeEvent(type="input", data=data[at:at + size], data_type="audio"))
        at += size
    await asyncio.wait_for(session().start([Pushed(*events, TERMINATION)], [Recorder()]), 10)
    (source,) = fake.RecordingSource.made
    assert [(len(bytes(f.data)), f.samples_per_channel) for f in source.frames] == sent
    assert all((f.sample_rate, f.num_channels) == (16000, 1) for f in source.frames)
    assert b"".join(bytes(f.data) for f in source.frames) == data[: sum(n for n, _ in sent)]


async def test_text_and_activities_warn_images_pass_silently_and_nothing_follows_termination(caplog):
    events = [RealtimeEvent.input_text("hi"), RealtimeEvent.activity("interruption"),
              RealtimeEvent(type="input", data=b"\xff\xd8", data_type="image"), TERMINATION,
              RealtimeEvent(type="input", data=pcm(5) * 100, data_type="audio")]
    with caplog.at_level(logging.INFO):
        await asyncio.wait_for(session().start([Pushed(*events)], [Recorder()]), 10)
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [TEXT_WARNING] * 2
    assert fake.RecordingSource.made[0].frames == []
    assert [r.getMessage() for r in caplog.records][-1] == ENDED


# ---- transcriptions and tracks ----

def shown(recorder):
    return [(e.type.value, e.data if isinstance(e.data, bytes) else str(e.data), e.metadata) for e in recorder.events]


async def converse(script, inputs=None, outputs=None, **kwargs):
    """Runs one conversation in which `script(room, ender)` plays the other side."""
    ender = Ender()
    fake.Room.script = lambda r: script(r, ender)
    outputs = outputs or [Recorder()]
    await asyncio.wait_for(session(**kwargs).start([ender, *(inputs or [])], outputs), 10)
    return outputs[0]


async def test_transcriptions_of_both_sides_become_text_events():
    readers = {
        "remote": fake.TextReader(["Hel", "lo"]),
        "local": fake.TextReader(["I ", "said"]),
        "final": fake.TextReader(["Hello"], attributes={"lk.transcription_final": "true"}),
        "upper": fake.TextReader(["x"], attributes={"lk.transcription_final": "True"}),
        "empty": fake.TextReader([]),
        "other topic": fake.TextReader(["nope"]),
    }

    async def script(room, ender):
        for name, identity in [("remote", "agent"), ("local", "me"), ("final", "agent"),
                               ("upper", "me"), ("empty", "agent")]:
            room.send_text(readers[name], identity)
            await asyncio.sleep(0.02)
        room.send_text(readers["other topic"], "agent", topic="lk.chat")
        ender.done.set()

    recorder = await converse(script)
    assert shown(recorder) == [
        ("output", "Hel", {}), ("output", "lo", {}), ("activity", "text_complete", {}),
        ("input", "I ", {}), ("input", "said", {}),
        ("input", "x", {}),
        ("activity", "text_complete", {}),
    ]
    # Every reader handed over is closed, read or not; the other topic's never reached us.
    assert {n: r.closed for n, r in readers.items()} == {
        "remote": 1, "local": 1, "final": 1, "upper": 1, "empty": 1, "other topic": 0}


async def test_audio_tracks_each_get_a_stream_and_video_tracks_none():
    tracks = [fake.Track(frames=[frame([1000] * 240, 24000)]),
              fake.Track(kind=rtc.TrackKind.KIND_VIDEO),
              fake.Track(frames=[frame([-2000] * 240, 24000)], hold=True)]

    async def script(room, ender):
        for track in tracks:
            room.subscribe(track)
        await until(lambda: len(fake.AudioStream.opened) == 2)
        await asyncio.sleep(0.05)
        ender.done.set()

    recorder = await converse(script)
    assert [s.track for s in fake.AudioStream.opened] == [tracks[0], tracks[2]]
    assert all(s.options == {} and s.closed == 1 for s in fake.AudioStream.opened)
    # 24 kHz frames pass byte for byte, one event each, with empty metadata.
    assert sorted(e.data for e in recorder.events) == sorted([pcm(1000) * 240, pcm(-2000) * 240])
    assert all(e.metadata == {} and e.data_type.value == "audio" for e in recorder.events)


async def test_output_events_reach_every_streamer_whatever_the_interruption_flag():
    async def script(room, ender):
        room.send_text(fake.TextReader(["a"]), "agent")
        await asyncio.sleep(0.02)
        ender.done.set()

    class Interrupted(Pushed):
        async def initialize(self, state, input_queue):
            await super().initialize(state, input_queue)
            await state.set_interruption(True)

    outputs = [Recorder(), Recorder()]
    await converse(script, inputs=[Interrupted()], outputs=outputs)
    assert shown(outputs[0]) == shown(outputs[1]) == [("output", "a", {}), ("activity", "text_complete", {})]


# ---- the noise gate and resampling ----

def event_of(data, rate=48000, duration=None):
    f = frame(data, rate) if data else rtc.AudioFrame(data=b"", sample_rate=rate, num_channels=1, samples_per_channel=0)
    if duration is None:
        return rtc.AudioFrameEvent(f)

    class Timed:
        pass

    t = Timed()
    t.data, t.sample_rate, t.duration = f.data, rate, duration
    return rtc.AudioFrameEvent(t)


def spikes(count, value=30000):
    return [value] * count + [1000] * (1000 - count)


@pytest.mark.parametrize(
    "data, duration, noise",
    [
        (b"", None, True),
        (pcm(1000) * 10, 0.0, True),
        (pcm(1000) * 10, -1.0, True),
        ([0] * 480, None, True),
        ([32] * 480, None, True),       # RMS 0.0009765625
        ([-32] * 480, None, True),
        ([33] * 480, None, False),      # RMS 0.001007080078125
        (spikes(10), None, False),      # spike ratio 0.01 is not above 0.01
        (spikes(11), None, True),
        (spikes(10, -30000), None, False),
        (spikes(11, -30000), None, True),
        ([29491] * 11 + [1000] * 989, None, False),
        ([29492] * 11 + [1000] * 989, None, True),
    ],
)
async def test_the_noise_gate(data, duration, noise):
    orchestrator = LiveKitRealtimeOrchestrator(None, None, None, None, [], [], None, None)
    assert orchestrator._is_noise_audio(event_of(data, duration=duration)) is noise


@pytest.mark.parametrize("duration", [None, "0.01", b"\x01", []])
async def test_a_frame_duration_that_is_not_a_number_is_a_type_error(duration):
    orchestrator = LiveKitRealtimeOrchestrator(None, None, None, None, [], [], None, None)
    event = event_of([1000] * 480, duration=0.01)
    event.frame.duration = duration
    with pytest.raises(TypeError):
        orchestrator._is_noise_audio(event)


def sine(seconds, rate=48000, amplitude=0.5, hz=440.0):
    n = int(seconds * rate)
    return pcm(*(int(amplitude * 32767 * math.sin(2 * math.pi * hz * i / rate)) for i in range(n)))


async def play(frames, **kwargs):
    async def script(room, ender):
        room.subscribe(fake.Track(frames=frames))
        await until(lambda: fake.AudioStream.opened and fake.AudioStream.opened[0].closed)
        ender.done.set()

    return await converse(script, **kwargs)


async def test_a_48khz_stream_in_10ms_frames_converts_as_one_clip():
    clip = sine(1.0)
    frames = [frame(clip[i:i + 960]) for i in range(0, len(clip), 960)]
    recorder = await play(frames)
    out = b"".join(e.data for e in recorder.events)
    whole = _resample.Resampler(48000, 24000)
    assert out == whole.process(clip) + whole.flush()
    assert len(out) == len(clip) // 2  # every input sample accounted for after the flush
    # Converting each 10 ms frame on its own gives other samples.
    assert b"".join(_resample.resample(clip[i:i + 960], 48000, 24000) for i in range(0, len(clip), 960)) != out


async def test_noise_frames_are_dropped_and_a_rate_change_flushes_the_converter():
    speech = sine(0.1)
    frames = [frame(speech[:960 * 5]), frame([0] * 480), frame(speech[960 * 5:]),
              frame(pcm(700) * 240, 24000), frame(sine(0.05, 16000), 16000)]
    recorder = await play(frames)
    data = [e.data for e in recorder.events]
    first = _resample.Resampler(48000, 24000)
    expected_48k = first.process(speech[:960 * 5]) + first.process(speech[960 * 5:]) + first.flush()
    native = data.index(pcm(700) * 240)
    assert b"".join(data[:native]) == expected_48k
    last = _resample.Resampler(16000, 24000)
    assert b"".join(data[native + 1:]) == last.process(sine(0.05, 16000)) + last.flush()
    assert all(e.metadata == {} for e in recorder.events)


@pytest.mark.parametrize("rate, dropped", [(1, True), (7999, True), (192001, True), (8000, False), (192000, False)])
async def test_frames_at_a_rate_outside_8_to_192_khz_are_dropped_with_a_warning(rate, dropped, caplog):
    speech, native = sine(0.02), pcm(700) * 240
    recorder = await play([frame(speech, rate), frame(native, 24000)])
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    data = b"".join(e.data for e in recorder.events)
    if dropped:
        assert data == native
        assert warnings == [f"Ignoring LiveKit audio frame with unsupported sample rate: {rate}"]
    else:
        converter = _resample.Resampler(rate, 24000)
        assert data == converter.process(speech) + converter.flush() + native and warnings == []


async def test_streamed_audio_that_overshoots_full_scale_is_clipped():
    # A square wave below the spike level: the filter's ringing goes past both bounds.
    square = pcm(*([29000] * 240 + [-29000] * 240) * 10)
    recorder = await play([frame(square[i:i + 960]) for i in range(0, len(square), 960)])
    out = struct.unpack(f"<{len(square) // 4}h", b"".join(e.data for e in recorder.events))
    assert max(out) == 32767 and min(out) == -32768


async def test_one_shot_resampling_halves_and_clips_to_16_bits():
    orchestrator = LiveKitRealtimeOrchestrator(None, None, None, None, [], [], None, None)
    assert len(orchestrator._resample_audio(sine(0.01), 48000, 24000)) == 240 * 2
    square = pcm(*([32767] * 48 + [-32768] * 48) * 10)
    out = struct.unpack(f"<{len(square) // 4}h", orchestrator._resample_audio(square, 48000, 24000))
    assert max(out) == 32767 and min(out) == -32768


# ---- how a conversation ends ----

async def test_a_normal_end_disconnects_once_then_logs_the_end(room, caplog):
    with caplog.at_level(logging.INFO):
        result = await asyncio.wait_for(session().start([Pushed(TERMINATION)], [Recorder()]), 10)
    assert result is None
    assert [c[0] for c in room.made[0].calls] == ["connect", "disconnect"]
    messages = [r.getMessage() for r in caplog.records]
    assert messages[1] == "Starting 'LiveKitRealtimeSession'." and messages[-1] == ENDED


async def test_the_room_disconnecting_from_the_other_side_ends_the_conversation(caplog):
    async def script(room, ender):
        room.connected = False
        room.emit("disconnected", 4)

    with caplog.at_level(logging.INFO):
        await converse(script)
    messages = [r.getMessage() for r in caplog.records]
    assert "The LiveKit room was disconnected; ending the conversation." in messages
    assert messages[-1] == ENDED


async def test_a_failing_connect_disconnects_and_reaches_the_caller(room, caplog):
    room.fail_connect = True
    inputs, outputs = [Pushed()], [Recorder()]
    with caplog.at_level(logging.INFO), pytest.raises(ConnectionError):
        await asyncio.wait_for(session().start(inputs, outputs), 10)
    assert [c[0] for c in room.made[0].calls] == ["connect", "disconnect"]
    assert fake.RecordingSource.made == [] and outputs[0].initialized == 0 and inputs[0].closed == 0
    assert ENDED not in [r.getMessage() for r in caplog.records]


async def test_a_failing_publish_closes_no_streamer_and_disconnects(room):
    room.fail_publish = True
    inputs, outputs = [Pushed()], [Recorder()]
    with pytest.raises(BaseExceptionGroup) as raised:
        await asyncio.wait_for(session().start(inputs, outputs), 10)
    assert raised.group_contains(RuntimeError, match="publish refused")
    assert (inputs[0].closed, outputs[0].closed, outputs[0].initialized) == (0, 0, 0)
    assert fake.RecordingSource.made[0].closed == 1 and room.made[0].calls[-1] == ("disconnect",)


async def test_a_failing_stream_task_ends_the_session_and_closes_everything(room):
    async def script(r, ender):
        r.send_text(fake.TextReader(["a", "b"], fail_after=1), "agent")

    with pytest.raises(BaseExceptionGroup) as raised:
        await converse(script)
    assert raised.group_contains(RuntimeError, match="stream aborted")
    assert fake.RecordingSource.made[0].closed == 1 and room.made[0].calls[-1] == ("disconnect",)


async def test_cancelling_the_run_disconnects_and_propagates(room, caplog):
    held = fake.Track(frames=[frame([900] * 240, 24000)], hold=True)

    async def script(r, ender):
        r.subscribe(held)

    fake.Room.script = lambda r: script(r, None)
    task = asyncio.ensure_future(session().start([Pushed()], [Recorder()]))
    await until(lambda: fake.AudioStream.opened)
    await asyncio.sleep(0.02)
    with caplog.at_level(logging.INFO):
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert room.made[0].calls[-1] == ("disconnect",)
    assert fake.AudioStream.opened[0].closed == 1 and fake.RecordingSource.made[0].closed == 1
    assert ENDED not in [r.getMessage() for r in caplog.records]


async def test_a_failing_disconnect_is_logged_and_hides_nothing(room, caplog):
    room.fail_disconnect = True
    with caplog.at_level(logging.INFO):
        await asyncio.wait_for(session().start([Pushed(TERMINATION)], [Recorder()]), 10)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["Disconnecting the LiveKit room failed."]
    assert str(errors[0].exc_info[1]) == "disconnect failed"
    assert [r.getMessage() for r in caplog.records][-1] == ENDED


async def test_handlers_called_after_the_conversation_start_nothing(room):
    await asyncio.wait_for(session().start([Pushed(TERMINATION)], [Recorder()]), 10)
    r = room.made[0]
    reader = fake.TextReader(["late"])
    r.send_text(reader, "agent")
    r.subscribe(fake.Track(frames=[frame([1] * 10)]))
    r.emit("disconnected", 4)
    assert reader.closed == 1 and fake.AudioStream.opened == []


async def test_a_missing_sdk_is_an_import_error_naming_the_extra(monkeypatch):
    s = session()
    monkeypatch.setitem(sys.modules, "livekit.rtc", None)
    with pytest.raises(ImportError, match=r"livekit.*\[livekit\]"):
        await s.start([Pushed()], [Recorder()])
    assert fake.Room.made == []


def test_the_module_loads_no_sdk_until_a_run_needs_it():
    import subprocess

    code = ("import sys\n"
            "from ravu_inference.realtime_session.livekit_realtime_session import LiveKitRealtimeSession\n"
            "LiveKitRealtimeSession('wss://x', api_key='k', api_secret='s')\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] == 'livekit' or m.endswith('_resample')))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


async def test_the_tasks_the_room_started_end_before_the_streamers_close():
    held = fake.Track(frames=[frame([900] * 240, 24000)], hold=True)
    reader_chunks = fake.TextReader(["a"])
    seen = []

    class Watching(Recorder):
        async def close(self):
            seen.append((fake.AudioStream.opened[0].closed, reader_chunks.closed))
            await super().close()

    async def script(room, ender):
        room.subscribe(held)
        room.send_text(reader_chunks, "agent")
        await until(lambda: fake.AudioStream.opened)
        await asyncio.sleep(0.02)
        ender.done.set()

    await converse(script, outputs=[Watching()])
    assert seen == [(1, 1)]


@pytest.mark.parametrize("close_fails", [False, True])
async def test_streams_handed_over_as_the_tasks_stop_are_closed_at_the_end(monkeypatch, caplog, close_fails):
    held = fake.Track(frames=[frame([900] * 240, 24000)], hold=True)

    class Reader(fake.TextReader):
        def close(self):
            super().close()
            if close_fails:
                raise RuntimeError("reader close failed")

    class Stream(fake.AudioStream):
        async def aclose(self):
            await super().aclose()
            if close_fails:
                raise RuntimeError("stream close failed")

    reader = Reader(["late"])

    class Racing(LiveKitRealtimeOrchestrator):
        def _take_started_tasks(self):
            # Handed over in the same loop turn as the stop: their tasks never take a step.
            self.room.subscribe(held)
            self.room.send_text(reader, "agent")
            return super()._take_started_tasks()

    monkeypatch.setattr(rtc, "AudioStream", Stream)
    monkeypatch.setattr(livekit_module, "LiveKitRealtimeOrchestrator", Racing)

    async def script(room, ender):
        ender.done.set()

    with caplog.at_level(logging.INFO):
        recorder = await converse(script)
    assert [s.closed for s in fake.AudioStream.opened] == [1] and reader.closed == 1
    assert recorder.events == []
    errors = [(r.getMessage(), str(r.exc_info[1])) for r in caplog.records if r.levelno == logging.ERROR]
    assert sorted(errors) == ([("Closing a LiveKit audio stream failed.", "stream close failed"),
                               ("Closing a LiveKit text stream failed.", "reader close failed")] if close_fails else [])
    assert [r.getMessage() for r in caplog.records][-1] == ENDED
