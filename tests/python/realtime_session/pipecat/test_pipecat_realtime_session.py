"""The Pipecat session end to end against a local agent on 127.0.0.1 (aiohttp): the frames
it writes, what each incoming message becomes, the message size limit, and the ways a
conversation ends."""

import asyncio
import logging
import math
import struct
import sys

import pytest
from ravu_core.retry import RetryConfig
from websockets.exceptions import ConnectionClosedError

import ravu_inference._websocket as websocket_module
import ravu_inference.realtime_session.pipecat_realtime_session as pipecat
from ravu_inference._resample import Resampler
from ravu_inference.exceptions import InvokerRuntimeError, ProviderInvalidArgsError
from ravu_inference.realtime_session.input_streamer.input_streamer import BaseInputStreamer
from ravu_inference.realtime_session.output_streamer.output_streamer import BaseOutputStreamer
from ravu_inference.realtime_session.pipecat_realtime_session import (
    PIPECAT_MAX_FRAME_SIZE,
    OutputType,
    PipecatRealtimeOrchestrator,
    PipecatRealtimeSession,
)
from ravu_inference.realtime_session.protocol import DecodeError, audio_frame
from ravu_inference.realtime_session.realtime_session import BaseRealtimeSession
from ravu_inference.realtime_session.schema import RealtimeEvent
from tests.fakes.realtime_ws import Pushed, RealtimeFake, Recorder

CHUNK = bytes(range(256)) * 12 + bytes(range(128))
ENDED = "Conversation ended successfully."


@pytest.fixture
async def agent():
    server = await RealtimeFake(first=0).start()
    yield server
    await server.stop()


def session(url):
    return PipecatRealtimeSession(url, retry_config=RetryConfig(max_retries=0, timeout=30))


async def run(agent, script, inputs=None, outputs=None):
    agent.script = script
    outputs = outputs if outputs is not None else [Recorder()]
    result = await asyncio.wait_for(session(agent.ws_url + "/agent").start(inputs or [Pushed()], outputs), 30)
    return result, outputs


def audio_message(audio=b"", rate=0, channels=0, pts=None):
    """A Frame with its audio member set, written field by field."""
    inner = b""
    if audio:
        inner += b"\x1a" + varint(len(audio)) + audio
    if rate:
        inner += b"\x20" + varint(rate)
    if channels:
        inner += b"\x28" + varint(channels)
    if pts is not None:
        inner += b"\x30" + varint(pts)
    return member(2, inner)


def member(number, inner):
    """A Frame whose member `number` holds the encoded fields `inner`."""
    return bytes([number << 3 | 2]) + varint(len(inner)) + inner


def varint(n):
    out = b""
    while True:
        low, n = n & 0x7F, n >> 7
        out += bytes([low | (0x80 if n else 0)])
        if not n:
            return out


def pcm(samples):
    return struct.pack(f"<{len(samples)}h", *samples)


def sine(rate, seconds, channels=1):
    n = int(rate * seconds)
    values = [int(12000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(n)]
    return pcm([v for v in values for _ in range(channels)])


def mono(stereo):
    values = struct.unpack(f"<{len(stereo) // 2}h", stereo)
    return pcm([(values[i] + values[i + 1]) >> 1 for i in range(0, len(values), 2)])


def shown(recorder):
    return [(e.type.value, e.data_type.value, e.data) for e in recorder.events]


def session_records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name.startswith("ravu_inference")]


# ---- construction ----

@pytest.mark.parametrize("url", ["ws://127.0.0.1:9/agent", "", "not a url", None])
def test_the_url_is_stored_unchanged_after_the_beta_notice(url, caplog):
    with caplog.at_level(logging.INFO):
        s = PipecatRealtimeSession(url)
    assert s.websocket_url == url and isinstance(s, BaseRealtimeSession)
    assert s.retry_config.timeout == 3600 and s.retry_config.max_retries == 0
    assert ("INFO", "The 'PipecatRealtimeSession' class is currently in beta and may be subject to changes in the "
            "future.\nIt is intended only for quick prototyping in local environments.\nPlease avoid using it "
            "in production environments.") in session_records(caplog)


def test_module_constants():
    assert PIPECAT_MAX_FRAME_SIZE == 16777216
    assert {k: v for k, v in vars(OutputType).items() if k.isupper()} == {
        "AUDIO": "audio", "INTERRUPTION": "interruption", "MESSAGE": "message", "TEXT": "text",
        "TRANSCRIPTION": "transcription"}
    assert OutputType.__doc__ == "Defines valid output frame types in Pipecat Realtime Session."
    assert pipecat.__all__ == ["PIPECAT_MAX_FRAME_SIZE", "OutputType", "PipecatRealtimeOrchestrator",
                               "PipecatRealtimeSession"]


async def test_without_websockets_construction_succeeds_and_start_names_the_extra(monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "websockets", None)
    s = PipecatRealtimeSession("ws://127.0.0.1:9")
    streamer = Recorder()
    with caplog.at_level(logging.INFO), pytest.raises(ImportError, match=r'extra .pipecat.: pip install "ravu-inference\[pipecat\]"'):
        await s.start([Pushed()], [streamer])
    assert streamer.initialized == 0 and "Starting 'PipecatRealtimeSession'." not in caplog.text


@pytest.mark.parametrize("url, error", [("", ValueError), ("not a url", ValueError), (None, TypeError),
                                        ("ws://127.0.0.1:9/agent", OSError)])
async def test_an_unusable_url_fails_in_start_with_nothing_initialised(url, error, caplog):
    inputs, outputs = [Pushed()], [Recorder()]
    with caplog.at_level(logging.INFO), pytest.raises(error):
        await session(url).start(inputs, outputs)
    assert outputs[0].initialized == 0 and outputs[0].closed == 0 and inputs[0].closed == 0
    assert "Starting 'PipecatRealtimeSession'." in caplog.text and ENDED not in caplog.text


async def test_the_connection_takes_the_url_and_the_size_limit_only(agent, monkeypatch):
    calls = []
    real = websocket_module.connect

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(websocket_module, "connect", recording)
    await run(agent, [("close", 1000)])
    assert calls == [((agent.ws_url + "/agent",), {"max_size": 16777216})]
    shake = agent.handshakes[0]
    assert shake.path == "/agent" and "Authorization" not in shake.headers


# ---- sending ----

async def test_only_non_empty_audio_is_sent_one_frame_per_event(agent, reference_frame, caplog):
    inputs = [Pushed(
        RealtimeEvent.input_audio(CHUNK),
        RealtimeEvent.input_text("hello"),
        RealtimeEvent.input_image(b"\xff\xd8"),
        RealtimeEvent.input_audio(b""),
        RealtimeEvent(type="input", data="not bytes", data_type="audio"),
        RealtimeEvent.activity("interruption"),
        RealtimeEvent.input_audio(b"\x01\x02"),
        RealtimeEvent.activity("termination"),
        RealtimeEvent.input_audio(b"\x03\x04"),
    )]
    with caplog.at_level(logging.INFO):
        result, _ = await run(agent, [], inputs)
    assert result is None
    assert agent.received == [
        bytes.fromhex("128819" "1a8019") + CHUNK + bytes.fromhex("20807d" "2801"),
        bytes.fromhex("1209" "1a020102" "20807d" "2801"),
    ]
    theirs = reference_frame.FromString(agent.received[0])
    assert theirs.WhichOneof("frame") == "audio" and theirs.audio.audio == CHUNK
    assert (theirs.audio.sample_rate, theirs.audio.num_channels, theirs.audio.id, theirs.audio.name) == (16000, 1, 0, "")
    assert not theirs.audio.HasField("pts")
    warnings = [m for level, m in session_records(caplog) if level == "WARNING"]
    assert warnings == ["Text input is currently not supported in Pipecat realtime session.",
                        "Image input is currently not supported in Pipecat realtime session.",
                        "Text input is currently not supported in Pipecat realtime session."]
    assert caplog.text.count(ENDED) == 1


# ---- receiving ----

STEREO = pcm([1000, -1000, -3, 0, 32767, 32767, -32768, -32767])
SINE_48K = sine(48000, 0.2)
SINE_16K_STEREO = sine(16000, 0.2, channels=2)
SINE_8K, SINE_192K = sine(8000, 0.1), sine(192000, 0.1)
UNSUPPORTED = ("INFO", "Ignoring unsupported Pipecat frame type: None")

INCOMING = {
    "text message": ([bytes.fromhex("0a041a026869").decode("latin-1"), bytes.fromhex("0a041a026869")],
                     [("output", "text", "hi")],
                     [("WARNING", "Ignoring unexpected text frame from Pipecat agent.")]),
    "interruption example": ([bytes.fromhex("2a00")], [("activity", "text", "interruption")], []),
    "empty": ([b""], [], [UNSUPPORTED]),
    "unknown field only": ([bytes.fromhex("4801")], [], [UNSUPPORTED]),
    "truncated": ([bytes.fromhex("0a10"), bytes.fromhex("0a041a026869")], [("output", "text", "hi")],
                  [("WARNING", "Malformed Pipecat frame: Error parsing message with type 'pipecat.Frame'")]),
    "half a frame": ([audio_frame(CHUNK, 16000, 1)[:1600]], [],
                     [("WARNING", "Malformed Pipecat frame: Error parsing message with type 'pipecat.Frame'")]),
    "bad UTF-8": ([bytes.fromhex("0a031a01ff")], [], [("WARNING", "Malformed Pipecat frame: Error parsing message "
                                                      "with type 'pipecat.Frame': String field 'pipecat.TextFrame.text' "
                                                      "contains invalid UTF-8 data when parsing a protocol buffer. Use the "
                                                      "'bytes' type if you intend to send raw bytes.")]),
    "transcription": ([member(3, b"\x08\x05\x1a\x03you\x22\x02u1\x2a\x02ts")], [("input", "text", "you")], []),
    "message": ([member(4, b"\x0a\x0d" + b'{"a": [1, 2]}')], [("output", "text", '{"a": [1, 2]}')], []),
    "audio 0 Hz, 0 channels": ([audio_message(b"\x01\x02\x03\x04")], [("output", "audio", b"\x01\x02\x03\x04")], []),
    "audio with pts": ([audio_message(b"\x01\x02", 24000, 1, pts=99), audio_message(b"\x01\x02", 24000, 1)],
                       [("output", "audio", b"\x01\x02")] * 2, []),
    "audio empty": ([audio_message(b"", 24000, 1)], [("output", "audio", b"")], []),
    "audio 48 kHz": ([audio_message(SINE_48K, 48000, 1)],
                     [("output", "audio", Resampler(48000, 24000, 1).process(SINE_48K))], []),
    "audio stereo": ([audio_message(STEREO, 24000, 2)], [("output", "audio", mono(STEREO))], []),
    "audio 0 Hz stereo": ([audio_message(STEREO, 0, 2)], [("output", "audio", mono(STEREO))], []),
    "audio 16 kHz stereo": ([audio_message(SINE_16K_STEREO, 16000, 2)],
                            [("output", "audio", mono(Resampler(16000, 24000, 2).process(SINE_16K_STEREO)))], []),
    "audio 3 channels": ([audio_message(b"\x00" * 6, 24000, 3)], [],
                         [("WARNING", "Ignoring Pipecat audio frame with unsupported channel count: 3")]),
    "audio 6 channels": ([audio_message(b"\x00" * 12, 0, 6)], [],
                         [("WARNING", "Ignoring Pipecat audio frame with unsupported channel count: 6")]),
    # A stated rate far from real audio would make the converter's output (and memory) huge.
    "audio 1 Hz": ([audio_message(b"\x00" * 20000, 1, 1)], [],
                   [("WARNING", "Ignoring Pipecat audio frame with unsupported sample rate: 1")]),
    "audio 7999 Hz stereo": ([audio_message(STEREO, 7999, 2)], [],
                             [("WARNING", "Ignoring Pipecat audio frame with unsupported sample rate: 7999")]),
    "audio 192001 Hz": ([audio_message(b"\x00" * 4, 192001, 1)], [],
                        [("WARNING", "Ignoring Pipecat audio frame with unsupported sample rate: 192001")]),
    "audio 8 kHz": ([audio_message(SINE_8K, 8000, 1)],
                    [("output", "audio", Resampler(8000, 24000, 1).process(SINE_8K))], []),
    "audio 192 kHz": ([audio_message(SINE_192K, 192000, 1)],
                      [("output", "audio", Resampler(192000, 24000, 1).process(SINE_192K))], []),
}


@pytest.mark.parametrize("messages, events, logs", INCOMING.values(), ids=INCOMING.keys())
async def test_incoming_messages_to_events_and_log_lines(agent, caplog, messages, events, logs):
    with caplog.at_level(logging.INFO):
        result, (out,) = await run(agent, [*messages, ("sleep", 0.05), ("close", 1000)])
    assert result is None and shown(out) == events
    assert all(e.metadata == {} for e in out.events)
    lines = [(level, m) for level, m in session_records(caplog)
             if level == "WARNING" or m.startswith("Ignoring unsupported")]
    # Each expected line is the start of the logged one (a decode error's text may go on).
    assert len(lines) == len(logs)
    assert all(level == want and m.startswith(text) for (level, m), (want, text) in zip(lines, logs))
    for record in caplog.records:
        if record.getMessage().startswith("Malformed Pipecat frame"):
            assert isinstance(record.exc_info[1], DecodeError)


async def test_received_audio_converts_as_one_stream(agent):
    chunks = [SINE_48K[i:i + 960] for i in range(0, len(SINE_48K), 960)]  # 10 ms frames
    tail = pcm([5, 6, 7])
    script = [audio_message(c, 48000, 1) for c in chunks] + [audio_message(tail, 24000, 1), ("sleep", 0.05),
                                                            ("close", 1000)]
    _, (out,) = await run(agent, script)
    whole = Resampler(48000, 24000, 1)
    expected = b"".join(whole.process(c) for c in chunks) + whole.flush() + tail
    assert b"".join(e.data for e in out.events) == expected
    # The stream's held-back samples come out when the format changes, before the next frame.
    assert out.events[-1].data.endswith(tail) and len(out.events) < len(chunks) + 1
    assert abs(len(expected) - 2 * 24000 * 0.2 - len(tail)) <= 2


class Slow(Recorder):
    """Takes `delay` seconds over the first event; records the interruption flag."""

    def __init__(self, delay):
        super().__init__()
        self.delay, self.flags = delay, []

    async def handle(self, event):
        if not self.events:
            await asyncio.sleep(self.delay)
        await super().handle(event)
        self.flags.append(await self.state.get_interruption())


@pytest.mark.parametrize("interruptions", [1, 2])
async def test_an_interruption_drops_the_queued_output_and_then_clears(agent, interruptions):
    a = [audio_message(bytes([i, i]), 24000, 1) for i in range(4)]
    script = [a[0], ("sleep", 0.1), a[1], a[2]] + [bytes.fromhex("2a00")] * interruptions + [a[3], ("sleep", 0.4),
                                                                                            ("close", 1000)]
    _, (out, second) = await run(agent, script, outputs=[Slow(0.3), Recorder()])
    expected = [("output", "audio", b"\x00\x00")] + [("activity", "text", "interruption")] * interruptions + [
        ("output", "audio", b"\x03\x03")]
    assert shown(out) == expected and shown(second) == expected
    assert out.flags[-1] is False and out.flags[-2] is False


# ---- the end of a conversation ----

class Ordered(BaseInputStreamer):
    def __init__(self, name, log, fail=False):
        self.name, self.log, self.fail = name, log, fail

    async def initialize(self, state, input_queue):
        self.log.append(("initialize", self.name))
        if self.fail:
            raise RuntimeError("no device")
        await super().initialize(state, input_queue)

    async def stream_input(self):
        await asyncio.Event().wait()

    async def close(self):
        self.log.append(("close", self.name))
        await super().close()


class OrderedOutput(BaseOutputStreamer):
    def __init__(self, name, log):
        self.name, self.log = name, log

    async def initialize(self, state):
        self.log.append(("initialize", self.name))
        await super().initialize(state)

    async def handle(self, event):
        pass

    async def close(self):
        self.log.append(("close", self.name))
        await super().close()


async def test_the_agents_close_ends_the_conversation_in_order(agent, caplog):
    log = []
    inputs = [Ordered("in1", log), Ordered("in2", log)]
    outputs = [OrderedOutput("out1", log), OrderedOutput("out2", log)]
    with caplog.at_level(logging.INFO):
        result, _ = await run(agent, [("close", 1000)], inputs, outputs)
    assert result is None
    assert log == [("initialize", "in1"), ("initialize", "in2"), ("initialize", "out1"), ("initialize", "out2"),
                   ("close", "in1"), ("close", "in2"), ("close", "out1"), ("close", "out2")]
    lines = [m for _, m in session_records(caplog)]
    assert lines.count(ENDED) == 1 and lines.index("Starting 'PipecatRealtimeSession'.") < lines.index(ENDED)


async def test_a_failing_initialize_still_closes_every_streamer(agent, caplog):
    log = []
    inputs = [Ordered("in1", log), Ordered("in2", log, fail=True)]
    outputs = [OrderedOutput("out1", log), OrderedOutput("out2", log)]
    with caplog.at_level(logging.INFO), pytest.raises(ExceptionGroup) as raised:
        await run(agent, [], inputs, outputs)
    assert [type(e) for e in raised.value.exceptions] == [RuntimeError]
    assert log == [("initialize", "in1"), ("initialize", "in2"), ("close", "in1"), ("close", "in2"),
                   ("close", "out1"), ("close", "out2")]
    assert ENDED not in caplog.text


# A message over the limit is the client's refusal: the session fails with an invoker error
# that says so, the task group's exception group (holding websockets' error) as its cause.
@pytest.mark.parametrize("size, ends", [(PIPECAT_MAX_FRAME_SIZE, False), (PIPECAT_MAX_FRAME_SIZE + 1, True)])
async def test_a_message_over_16_mib_ends_the_connection(agent, caplog, size, ends):
    audio = b"\x00" * (size - 10)  # the frame adds 10 bytes of keys and lengths
    message = audio_message(audio)
    assert len(message) == size
    inputs, outputs = [Pushed()], [Recorder()]
    with caplog.at_level(logging.INFO):
        if ends:
            with pytest.raises(InvokerRuntimeError) as raised:
                await run(agent, [message, ("sleep", 5)], inputs, outputs)
            assert raised.value.message == (
                "[PipecatRealtimeSession] A message of the realtime connection passed the client's limit of 16 MiB: "
                "the client stopped reading it, and asking again meets the same limit.")
            assert raised.value.debug_info["limit"] == PIPECAT_MAX_FRAME_SIZE
            group = raised.value.__cause__
            assert isinstance(group, ExceptionGroup)
            (error,) = group.exceptions
            assert isinstance(error, ConnectionClosedError) and error.sent.code == 1009
            assert outputs[0].events == [] and ENDED not in caplog.text
        else:
            await run(agent, [message, ("sleep", 0.1), ("close", 1000)], inputs, outputs)
            assert len(outputs[0].events) == 1 and outputs[0].events[0].data == audio
    assert inputs[0].closed == 1 and outputs[0].closed == 1


async def test_the_agent_closing_as_a_message_was_too_big_is_an_invalid_argument(agent):
    with pytest.raises(ProviderInvalidArgsError) as raised:
        await run(agent, [("close", 1009)])
    assert raised.value.message.startswith(
        "[PipecatRealtimeSession] The provider closed the realtime connection with code 1009 (message too big)")
    assert isinstance(raised.value.__cause__, ExceptionGroup)


async def test_an_abnormal_close_fails_the_session_after_closing_the_streamers(agent, caplog):
    inputs, outputs = [Pushed()], [Recorder()]
    with caplog.at_level(logging.INFO), pytest.raises(ExceptionGroup) as raised:
        await run(agent, [("close", 1011)], inputs, outputs)
    assert [type(e) for e in raised.value.exceptions] == [ConnectionClosedError]
    assert inputs[0].closed == 1 and outputs[0].closed == 1 and ENDED not in caplog.text


async def test_a_cancellation_from_outside_propagates_without_the_success_line(agent, caplog):
    inputs, outputs = [Pushed()], [Recorder()]
    agent.script = []
    with caplog.at_level(logging.INFO):
        task = asyncio.create_task(session(agent.ws_url).start(inputs, outputs))
        while not (agent.handshakes and outputs[0].initialized):
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert inputs[0].closed == 1 and outputs[0].closed == 1 and ENDED not in caplog.text


# ---- hooks ----

async def test_subclass_hooks_receive_frame_objects(agent, monkeypatch):
    seen = []

    class Mine(PipecatRealtimeOrchestrator):
        async def _process_model_output(self, frame):
            seen.append((frame.WhichOneof("frame"), frame.text.text, frame.audio.sample_rate))
            await super()._process_model_output(frame)

        def _convert_output_audio(self, audio):
            seen.append(("convert", audio.audio, audio.sample_rate, audio.num_channels))
            return audio.audio[::-1]

    monkeypatch.setattr(pipecat, "PipecatRealtimeOrchestrator", Mine)
    script = [bytes.fromhex("0a041a026869"), audio_message(b"\x01\x02", 48000, 1), ("sleep", 0.05), ("close", 1000)]
    _, (out,) = await run(agent, script)
    assert seen == [("text", "hi", 0), ("audio", "", 48000), ("convert", b"\x01\x02", 48000, 1)]
    assert shown(out) == [("output", "text", "hi"), ("output", "audio", b"\x02\x01")]


async def test_the_hooks_refuse_what_is_not_a_frame():
    orchestrator = PipecatRealtimeOrchestrator(None, None, asyncio.Queue(), asyncio.Queue(), [], [], None,
                                               logging.getLogger("t"))
    assert orchestrator.websocket is None and orchestrator.output_queue.empty()
    with pytest.raises(TypeError, match="pipecat.Frame message"):
        await orchestrator._process_model_output(b"\x2a\x00")
    with pytest.raises(TypeError, match="pipecat.AudioRawFrame message"):
        orchestrator._convert_output_audio(object())
