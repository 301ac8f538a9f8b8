"""The OpenAI realtime session and our AsyncOpenAI's realtime connection against a fake
OpenAI realtime endpoint on 127.0.0.1, and the openai package's connection against the
same fake for the events both exchange."""

import array
import asyncio
import base64
import json
import logging
import math
import wave

import pytest
from ravu_core.retry import RetryConfig

from ravu_inference._providers.openai_client import AsyncOpenAI
from ravu_inference.realtime_session.openai_realtime_session import (
    DEFAULT_REALTIME_SESSION_CONFIG,
    OpenAIRealtimeOrchestrator,
    OpenAIRealtimeSession,
)
from ravu_inference.realtime_session.schema import RealtimeEvent
from tests.fakes.realtime_ws import Pushed, RealtimeFake, Recorder, converse

KEY = "sk-openai-secret"
MODEL = "gpt-realtime"
TERMINATION = RealtimeEvent.activity("termination")


@pytest.fixture
async def fake(monkeypatch):
    server = await RealtimeFake().start()
    monkeypatch.setenv("OPENAI_BASE_URL", f"{server.url}/v1")
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    yield server
    await server.stop()


def session(**kwargs):
    return OpenAIRealtimeSession(MODEL, retry_config=RetryConfig(max_retries=0, timeout=20), **kwargs)


async def run(fake, script, inputs, outputs=None, **kwargs):
    return await converse(fake, session(**kwargs), script, inputs, outputs)


def audio_delta(data: bytes) -> dict:
    return {"type": "response.output_audio.delta", "delta": base64.b64encode(data).decode()}


CLIENT_CALLS = [
    (lambda c: c.session.update(session={"type": "realtime", "voice": "\u00e9"}),
     {"type": "session.update", "session": {"type": "realtime", "voice": "\u00e9"}}),
    (lambda c: c.conversation.item.create(item={"type": "message"}),
     {"type": "conversation.item.create", "item": {"type": "message"}}),
    (lambda c: c.response.create(), {"type": "response.create"}),
    (lambda c: c.response.cancel(), {"type": "response.cancel"}),
    (lambda c: c.input_audio_buffer.append(audio="AQID"), {"type": "input_audio_buffer.append", "audio": "AQID"}),
    (lambda c: c.input_audio_buffer.commit(), {"type": "input_audio_buffer.commit"}),
    (lambda c: c.input_audio_buffer.clear(), {"type": "input_audio_buffer.clear"}),
]


async def exchange(client, fake):
    fake.script = [{"type": "session.updated"}, audio_delta(b"\x01\x02"), ("wait", len(CLIENT_CALLS)), ("close", 1000)]
    async with client.realtime.connect(model=MODEL) as connection:
        for call, _ in CLIENT_CALLS:
            await call(connection)
        return [(e.type, getattr(e, "delta", None)) async for e in connection]


async def test_our_connection_and_the_openai_package_exchange_the_same_events(fake):
    ours = await exchange(AsyncOpenAI(), fake)
    ours_sent = list(fake.received)
    fake.received.clear()
    import openai

    theirs = await exchange(openai.AsyncOpenAI(), fake)
    assert ours == theirs == [("session.updated", None), ("response.output_audio.delta", "AQI=")]
    assert [json.loads(m) for m in ours_sent] == [json.loads(m) for m in fake.received]
    assert ours_sent == [json.dumps(expected) for _, expected in CLIENT_CALLS]
    for shake in fake.handshakes:
        assert shake.path == "/v1/realtime" and shake.query == {"model": MODEL}
        assert shake.headers["Authorization"] == f"Bearer {KEY}"


@pytest.mark.parametrize(
    "client_kwargs, connect_kwargs, path, query",
    [
        ({"base_url": "http://127.0.0.1:{port}/v1/?api-version=1"}, {"extra_query": {"a b": "c&d"}},
         # the client's trailing slash lands after the query, as with the openai package
         "/v1/realtime", "api-version=1/&model=gpt%20x&a%20b=c%26d"),
        ({"websocket_base_url": "ws://127.0.0.1:{port}/other"}, {}, "/other/realtime", "model=gpt%20x"),
    ],
)
async def test_the_url_comes_from_the_base_url_or_the_websocket_base_url(fake, client_kwargs, connect_kwargs, path, query):
    fake.script = [("close", 1000)]
    kwargs = {k: v.format(port=fake.port) for k, v in client_kwargs.items()}
    manager = AsyncOpenAI(**kwargs).realtime.connect(model="gpt x", extra_headers={"X-Extra": "1"}, **connect_kwargs)
    connection = await manager.enter()
    await connection.send({"type": "response.create"})
    assert [e async for e in connection] == []
    await connection.close()
    assert (fake.handshakes[0].path, fake.handshakes[0].raw_query) == (path, query)
    assert fake.handshakes[0].headers["X-Extra"] == "1"


def test_construction_merges_the_config_and_needs_a_key(monkeypatch, caplog):
    monkeypatch.setenv("OPENAI_API_KEY", KEY)
    nested = {"input": {}}
    s = OpenAIRealtimeSession("m", api_key="", config={"type": "x", "audio": nested})
    assert s.config == {"type": "x", "audio": nested} and s.config["audio"] is nested and s.api_key == KEY
    assert OpenAIRealtimeSession("m").config == {"type": "realtime"} == DEFAULT_REALTIME_SESSION_CONFIG
    assert OpenAIRealtimeSession("m").config is not DEFAULT_REALTIME_SESSION_CONFIG
    monkeypatch.delenv("OPENAI_API_KEY")
    with caplog.at_level(logging.INFO), pytest.raises(ValueError, match="`OPENAI_API_KEY` environment variable"):
        OpenAIRealtimeSession("m")
    assert "currently in beta" in caplog.text


async def test_a_conversation_end_to_end(fake, caplog, monkeypatch):
    from ravu_inference._providers import openai_client

    clients, real = [], openai_client.AsyncOpenAI

    def recording_client(**kwargs):
        clients.append(real(**kwargs))
        return clients[-1]

    monkeypatch.setattr(openai_client, "AsyncOpenAI", recording_client)
    script = [
        {"type": "session.updated"},
        audio_delta(b"\x00\x01"),
        {"type": "response.output_audio.delta", "delta": "AQ I="},
        {"type": "response.output_audio_transcript.delta", "delta": "Hello"},
        {"type": "response.output_audio_transcript.delta", "delta": ""},
        {"type": "error", "error": {"type": "invalid_request_error", "code": "bad_thing", "message": "went wrong"}},
        {"type": "response.done", "response": {}},
        ("wait", 4),
        ("close", 1000),
    ]
    with caplog.at_level(logging.DEBUG):
        result, (out,) = await run(fake, script, [Pushed(RealtimeEvent.input_text("hi"), RealtimeEvent.input_image(b"x"),
                                                           RealtimeEvent.input_audio(b""))],
                                   config={"audio": {"input": {"format": {"type": "audio/pcm", "rate": 24000}}}})
    assert result is None
    assert fake.messages()[0]["type"] == "session.update"
    assert fake.received[1:] == [
        '{"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": '
        '[{"type": "input_text", "text": "hi"}]}}',
        '{"type": "response.create"}',
    ]
    assert out.shown() == [("output", b"\x00\x01"), ("output", "Hello"), ("activity", "text_complete")]
    assert "bad_thing" in caplog.text and "went wrong" in caplog.text
    assert caplog.text.count("Unable to decode audio payload.") == 1
    assert caplog.text.count("Conversation ended successfully.") == 1 and KEY not in caplog.text
    assert asyncio.all_tasks() == {asyncio.current_task()}
    assert len(clients) == 1 and clients[0].is_closed()


def tone(rate, seconds, freq=1000.0):
    return array.array("h", (int(12000 * math.sin(2 * math.pi * freq * i / rate)) for i in range(int(rate * seconds)))).tobytes()


def pitch(pcm: bytes, rate: int) -> float:
    samples = array.array("h", pcm)
    crossings = sum(1 for a, b in zip(samples, samples[1:]) if a < 0 <= b)
    return crossings * rate / len(samples)


async def test_16_khz_input_reaches_the_provider_as_24_khz_of_the_same_pitch(fake):
    source = tone(16000, 0.5)
    chunks = [RealtimeEvent.input_audio(source[i:i + 3200]) for i in range(0, len(source), 3200)]
    await run(fake, [("wait", 4), ("close", 1000)], [Pushed(*chunks)])
    sent = b"".join(base64.b64decode(m["audio"]) for m in fake.messages() if m["type"] == "input_audio_buffer.append")
    assert abs(len(sent) / 2 - 24000 * 0.5) < 24000 * 0.5 * 0.2
    assert abs(pitch(sent, 24000) - 1000) < 20


def appended(received) -> bytes:
    messages = [json.loads(m) for m in received if isinstance(m, str)]
    return b"".join(base64.b64decode(m["audio"]) for m in messages if m["type"] == "input_audio_buffer.append")


def wav(path, pcm: bytes, rate: int):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm)
    return str(path)


@pytest.mark.parametrize(
    "ending, seconds",
    [("termination", 1.3), ("empty audio", 1.3), ("file", 1.3 + 0.5)],  # the file's 0.5 s of silence
)
async def test_the_converters_tail_is_sent_when_the_input_ends(fake, tmp_path, ending, seconds):
    from ravu_inference.realtime_session.input_streamer import FileInputStreamer

    source = tone(16000, 1.3)
    if ending == "file":
        inputs = [FileInputStreamer(wav(tmp_path / "a.wav", source, 16000), silence_duration=0.5)]
    else:
        end = TERMINATION if ending == "termination" else RealtimeEvent.input_audio(b"")
        inputs = [Pushed(*[RealtimeEvent.input_audio(source[i:i + 3200]) for i in range(0, len(source), 3200)], end)]
    expected = round(24000 * seconds) * 2
    await run(fake, [("until", lambda received: len(appended(received)) >= expected), ("close", 1000)], inputs)
    assert len(appended(fake.received)) == expected


@pytest.mark.parametrize("message", ["not json", '{"type": "response.done"', b"\xff\xfe\xff", b"not json either"])
async def test_a_message_that_is_no_json_is_skipped_alone(fake, caplog, message):
    script = [message, {"type": "response.output_audio_transcript.delta", "delta": "kept"}, {"type": "response.done"},
              ("close", 1000)]
    with caplog.at_level(logging.WARNING):
        result, (out,) = await run(fake, script, [Pushed()])
    assert result is None
    assert out.shown() == [("output", "kept"), ("activity", "text_complete")]
    assert caplog.text.count("Skipping malformed JSON message from OpenAI WebSocket.") == 1


@pytest.mark.parametrize("step, error", [(("close", 1011), "ConnectionClosedError")])
async def test_an_abnormal_close_fails_in_a_group(fake, step, error, caplog):
    with caplog.at_level(logging.INFO), pytest.raises(BaseExceptionGroup) as caught:
        await run(fake, [step], [Pushed()])
    assert type(caught.value.exceptions[0]).__name__ == error
    assert "Conversation ended successfully." not in caplog.text


async def test_a_refused_handshake_and_a_failing_session_update(fake):
    from websockets.exceptions import InvalidStatus

    fake.status = 401
    outputs = [Recorder()]
    with pytest.raises(InvalidStatus):
        await run(fake, [], [Pushed()], outputs)
    fake.status = None
    with pytest.raises(BaseExceptionGroup) as caught:
        await run(fake, [], [Pushed()], outputs, config={"bad": object()})
    assert caught.group_contains(TypeError) and outputs[0].initialized == 0


async def test_a_termination_ends_normally_and_a_cancellation_is_raised(fake, caplog):
    with caplog.at_level(logging.INFO):
        result, _ = await run(fake, [("sleep", 30)], [Pushed(TERMINATION, RealtimeEvent.input_text("never"))])
    assert result is None and len(fake.received) == 1
    caplog.clear()
    task = asyncio.ensure_future(session().start([Pushed()], [Recorder()]))
    await asyncio.sleep(0.3)
    task.cancel()
    with caplog.at_level(logging.INFO), pytest.raises(asyncio.CancelledError):
        await task
    assert "Conversation ended successfully." not in caplog.text


async def test_the_orchestrator_reads_any_connection_by_attribute():
    class Event:
        def __init__(self, **kw):
            self.__dict__.update(kw)

    class Connection:
        def __init__(self):
            self.events = [Event(type="response.output_audio_transcript.delta", delta="x"), Event(type="response.done")]

        def __aiter__(self):
            return self

        async def __anext__(self):
            if not self.events:
                raise StopAsyncIteration
            return self.events.pop(0)

    inq, outq = asyncio.Queue(), asyncio.Queue()
    o = OpenAIRealtimeOrchestrator(Connection(), None, inq, outq, [], [], None, logging.getLogger("t"))
    await o._receive_model_output()
    assert [outq.get_nowait().data for _ in range(2)] == ["x", "text_complete"]
    assert inq.get_nowait().data == "termination"
    assert o._decode_audio("AQID") == b"\x01\x02\x03" and o._decode_audio("AQI") == b""
