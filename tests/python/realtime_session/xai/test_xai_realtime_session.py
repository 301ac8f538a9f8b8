"""The xAI realtime session end to end against a fake xAI websocket endpoint on
127.0.0.1: handshake, the exact text of every client event, server events to the output
streamers, tool calls, speech interruption, the ways a conversation ends."""

import asyncio
import base64
import json
import logging

import pytest
from ravu_core import Tool
from ravu_core.retry import RetryConfig

import ravu_inference.realtime_session.xai_realtime_session as xai
from ravu_inference.realtime_session.schema import RealtimeEvent
from ravu_inference.realtime_session.xai_realtime_session import (
    DEFAULT_XAI_SESSION_CONFIG,
    XAIRealtimeOrchestrator,
    XAIRealtimeSession,
)
from tests.fakes.realtime_ws import Pushed, RealtimeFake, Recorder, converse

KEY = "xai-secret-key"
MODEL = "grok voice&x"
TERMINATION = RealtimeEvent.activity("termination")


@pytest.fixture
async def fake(monkeypatch):
    server = await RealtimeFake().start()
    monkeypatch.setattr(xai, "XAI_REALTIME_BASE_URL", f"{server.ws_url}/v1/realtime")
    monkeypatch.setenv("XAI_API_KEY", KEY)
    yield server
    await server.stop()


def session(**kwargs):
    return XAIRealtimeSession(MODEL, retry_config=RetryConfig(max_retries=0, timeout=20), **kwargs)


async def run(fake, script, inputs, outputs=None, **kwargs):
    return await converse(fake, session(**kwargs), script, inputs, outputs)


# ---- construction ----

@pytest.mark.parametrize(
    "config, expected",
    [
        (None, DEFAULT_XAI_SESSION_CONFIG),
        ({"voice": "ara"}, {**DEFAULT_XAI_SESSION_CONFIG, "voice": "ara"}),
        ({"audio": {"output": {"x": 1}}},
         {**DEFAULT_XAI_SESSION_CONFIG, "audio": {"input": DEFAULT_XAI_SESSION_CONFIG["audio"]["input"],
                                                  "output": {"x": 1}}}),
        ({"audio": {"input": {"format": {"rate": 8000}}}},
         {**DEFAULT_XAI_SESSION_CONFIG, "audio": {"input": {"format": {"rate": 8000}},
                                                  "output": DEFAULT_XAI_SESSION_CONFIG["audio"]["output"]}}),
        ({"audio": "none"}, {**DEFAULT_XAI_SESSION_CONFIG, "audio": "none"}),
        ({"turn_detection": None, "extra": [1]}, {**DEFAULT_XAI_SESSION_CONFIG, "turn_detection": None, "extra": [1]}),
    ],
)
def test_config_overlays_the_default_one_level_deep(monkeypatch, config, expected):
    monkeypatch.setenv("XAI_API_KEY", KEY)
    before = json.dumps(DEFAULT_XAI_SESSION_CONFIG)
    built = XAIRealtimeSession("m", config=config).config
    assert json.dumps(built) == json.dumps(expected) and json.dumps(DEFAULT_XAI_SESSION_CONFIG) == before
    assert list(built) == list(expected)


def test_tools_follow_the_callers_tools_and_fill_the_table(monkeypatch):
    monkeypatch.setenv("XAI_API_KEY", KEY)
    a = Tool(name="a", description="da", input_schema={"type": "object"})
    b = Tool(name="b", description="db", input_schema={"type": "object", "properties": {}})
    own = [{"type": "function", "name": "x"}]
    s = XAIRealtimeSession("m", tools=[a, b], config={"tools": own})
    assert s.config["tools"] == [own[0], {"type": "function", "name": "a", "description": "da",
                                          "parameters": {"type": "object"}},
                                 {"type": "function", "name": "b", "description": "db",
                                  "parameters": {"type": "object", "properties": {}}}]
    assert own == [{"type": "function", "name": "x"}] and list(s.tool_dict) == ["a", "b"]
    assert "tools" not in XAIRealtimeSession("m", tools=[]).config


@pytest.mark.parametrize("api_key, env, expected", [("", KEY, KEY), (None, KEY, KEY), ("given", None, "given")])
def test_the_key_comes_from_the_argument_else_the_environment(monkeypatch, api_key, env, expected):
    monkeypatch.delenv("XAI_API_KEY", raising=False)
    if env:
        monkeypatch.setenv("XAI_API_KEY", env)
    s = XAIRealtimeSession("m", api_key=api_key)
    assert s._api_key == expected and expected not in repr(s)


def test_a_missing_key_is_refused_after_the_beta_notice(monkeypatch, caplog):
    monkeypatch.delenv("XAI_API_KEY", raising=False)
    with caplog.at_level(logging.INFO), pytest.raises(ValueError, match="`XAI_API_KEY` environment variable"):
        XAIRealtimeSession("m", api_key="")
    assert "currently in beta" in caplog.text


# ---- one conversation ----

async def test_handshake_and_the_exact_text_of_each_client_event(fake, caplog):
    user = "h\u00e9llo \U0001f600"
    with caplog.at_level(logging.DEBUG):
        result, outputs = await run(
            fake, [("wait", 5), ("close", 1000)],
            [Pushed(RealtimeEvent.input_text(user), RealtimeEvent.input_audio(b"\x01\x02\x03"),
                    RealtimeEvent.input_audio(b""), RealtimeEvent.input_image(b"img"),
                    RealtimeEvent.activity("interruption"))])
    assert result is None
    shake = fake.handshakes[0]
    assert shake.path == "/v1/realtime" and shake.query == {"model": MODEL}
    assert shake.raw_query == "model=grok%20voice%26x"
    assert shake.headers["Authorization"] == f"Bearer {KEY}"
    assert fake.received[0] == '{"type": "session.update", "session": ' + json.dumps(DEFAULT_XAI_SESSION_CONFIG) + "}"
    assert fake.received[1:] == [
        '{"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": '
        '[{"type": "input_text", "text": "h\\u00e9llo \\ud83d\\ude00"}]}}',
        '{"type": "response.create"}',
        '{"type": "input_audio_buffer.append", "audio": "AQID"}',
        '{"type": "conversation.item.create", "item": {"type": "message", "role": "user", "content": '
        '[{"type": "input_text", "text": "interruption"}]}}',
        '{"type": "response.create"}',
    ]
    assert caplog.text.count("Conversation ended successfully.") == 1
    assert KEY not in caplog.text


def audio_delta(data: bytes) -> dict:
    return {"type": "response.output_audio.delta", "delta": base64.b64encode(data).decode()}


async def test_server_events_reach_the_output_streamers_in_order(fake, caplog):
    script = [
        {"type": "session.updated"},
        audio_delta(b"\x00\x01"),
        {"type": "response.output_audio.delta", "delta": "AA A"},
        {"type": "response.output_audio.delta", "delta": ""},
        {"type": "response.output_audio_transcript.delta", "delta": "Hi "},
        {"type": "response.text.delta", "delta": "there"},
        {"type": "response.text.delta", "delta": ""},
        "not json",
        "[1, 2]",
        b'{"type": "response.text.delta", "delta": "bytes"}',
        "\ufeff".encode("utf-16-le") + '{"type": "response.text.delta", "delta": "utf16"}'.encode("utf-16-le"),
        b"\xff\xfe\xff",
        {"type": "conversation.item.input_audio_transcription.completed", "transcript": "you said"},
        {"type": "error", "error": {"message": "ignored"}},
        {"delta": "no type"},
        {"type": "response.done"},
        ("close", 1000),
    ]
    with caplog.at_level(logging.WARNING):
        _, (out,) = await run(fake, script, [Pushed()])
    assert out.shown() == [
        ("output", b"\x00\x01"), ("output", "Hi "), ("output", "there"), ("output", "bytes"),
        ("output", "utf16"), ("input", "you said"), ("activity", "text_complete"),
    ]
    assert caplog.text.count("Unable to decode audio payload.") == 1
    assert caplog.text.count("Skipping malformed JSON message from XAI WebSocket.") == 3


async def test_speech_started_cancels_and_drops_output_until_stopped(fake):
    script = [
        {"type": "input_audio_buffer.speech_started"},
        ("wait", 2),
        {"type": "response.text.delta", "delta": "dropped"},
        {"type": "response.done"},
        ("sleep", 0.1),
        {"type": "input_audio_buffer.speech_stopped"},
        ("sleep", 0.05),
        {"type": "response.text.delta", "delta": "kept"},
        ("close", 1000),
    ]
    _, (out,) = await run(fake, script, [Pushed()])
    assert fake.received[1] == '{"type": "response.cancel"}'
    assert out.shown() == [("activity", "text_complete"), ("output", "kept")]


async def weather(city: str = "nowhere"):
    return {"city": city, "sky": "\u2600"}


async def broken():
    raise RuntimeError("secret detail")


async def unserialisable():
    return object()


def call(call_id, name, arguments):
    return {"type": "response.function_call_arguments.done", "call_id": call_id, "name": name,
            "arguments": arguments}


async def test_tool_calls_run_in_order_and_answer_once_per_batch(fake, caplog):
    tools = [Tool(name="weather", description="w", input_schema={"type": "object"}, func=weather),
             Tool(name="broken", description="b", input_schema={"type": "object"}, func=broken),
             Tool(name="odd", description="o", input_schema={"type": "object"}, func=unserialisable)]
    script = [
        call("c1", "weather", '{"city": "Oslo"}'),
        call("c2", "server_side", "{}"),
        call("c3", "broken", ""),
        call("c4", "weather", {"city": "Rome"}),
        call("c5", "weather", "[1]"),
        call("c6", "odd", "not json"),
        {"type": "response.done"},
        ("wait", 7),
        call("c7", "server_side", "{}"),
        {"type": "response.done"},
        ("sleep", 0.1),
        ("close", 1000),
    ]
    with caplog.at_level(logging.DEBUG):
        _, (out,) = await run(fake, script, [Pushed()], tools=tools)
    sent = fake.messages()[1:]
    outputs = [(m["item"]["call_id"], m["item"]["output"]) for m in sent if m["type"] == "conversation.item.create"]
    assert outputs == [
        ("c1", '{"output": {"city": "Oslo", "sky": "\\u2600"}}'),
        ("c3", '{"error": "Tool \'broken\' execution failed"}'),
        ("c4", '{"output": {"city": "Rome", "sky": "\\u2600"}}'),
        ("c5", '{"output": {"city": "nowhere", "sky": "\\u2600"}}'),
        ("c6", '{"error": "Tool \'odd\' execution failed"}'),
    ]
    assert [m["type"] for m in sent][-1] == "response.create" and len(sent) == 6
    activities = [(e.data, e.metadata) for e in out.events if e.data.startswith("tool_call")]
    assert len(activities) == 10 and activities[0] == ("tool_call", {"id": "c1", "name": "weather", "args": {"city": "Oslo"}})
    assert activities[1] == ("tool_call_complete", {"output": {"output": {"city": "Oslo", "sky": "\u2600"}}})
    assert [e.data for e in out.events].count("text_complete") == 2
    assert caplog.text.count("Skipping server-side tool call: 'server_side'") == 2
    assert "Error executing tool 'broken'" in caplog.text and "secret detail" not in "".join(fake.received)


class Dispatching(XAIRealtimeOrchestrator):
    """Takes the dispatcher's Python path: each event reaches it as a mapping."""

    async def _process_model_output(self, event_type, message):
        await super()._process_model_output(event_type, message)


@pytest.mark.parametrize("orchestrator", [XAIRealtimeOrchestrator, Dispatching])
@pytest.mark.parametrize(
    "event",
    [
        {"type": "response.output_audio_transcript.delta", "delta": 7},
        {"type": "response.text.delta", "delta": {"x": 1}},
        {"type": "conversation.item.input_audio_transcription.completed", "transcript": ["you"]},
        call(1, "weather", "{}"),
        call("c1", None, "{}"),
    ],
)
async def test_an_event_with_a_wrongly_typed_member_is_skipped_alone(fake, caplog, monkeypatch, orchestrator, event):
    monkeypatch.setattr(xai, "XAIRealtimeOrchestrator", orchestrator)
    tools = [Tool(name="weather", description="w", input_schema={"type": "object"}, func=weather)]
    script = [event, {"type": "response.text.delta", "delta": "kept"}, {"type": "response.done"}, ("close", 1000)]
    with caplog.at_level(logging.WARNING):
        result, (out,) = await run(fake, script, [Pushed()], tools=tools)
    assert result is None
    assert out.shown() == [("output", "kept"), ("activity", "text_complete")]
    assert caplog.text.count("Skipping malformed JSON message from XAI WebSocket.") == 1
    assert len(fake.received) == 1  # no tool ran, nothing answered


async def test_without_tools_batches_wait_unconsumed_and_are_bounded(caplog):
    orchestrator = XAIRealtimeOrchestrator(None, None, asyncio.Queue(), asyncio.Queue(), [], [], None, {},
                                           logging.getLogger("t"))
    with caplog.at_level(logging.WARNING):
        for i in range(34):
            await orchestrator._process_model_output(*(lambda m: (m["type"], m))(call(str(i), "f", "")))
            await orchestrator._process_model_output("response.done", {})
    assert orchestrator.tool_call_queue.qsize() == 32
    assert orchestrator.tool_call_queue.get_nowait()[0].id == "2"
    assert caplog.text.count("Dropping the oldest waiting batch") == 2
    assert orchestrator._decode_audio("AQID") == b"\x01\x02\x03"
    assert orchestrator._decode_audio("AQI=\n") == b"" and orchestrator._decode_audio(None) == b""


async def test_a_subclass_overriding_the_dispatcher_receives_mappings(fake, monkeypatch):
    seen = []

    class Mine(XAIRealtimeOrchestrator):
        async def _process_model_output(self, event_type, message):
            seen.append((event_type, message))
            await super()._process_model_output(event_type, message)

    monkeypatch.setattr(xai, "XAIRealtimeOrchestrator", Mine)
    _, (out,) = await run(fake, [{"type": "response.text.delta", "delta": "x"}, {"n": 1}, ("close", 1000)],
                          [Pushed()])
    assert seen == [("response.text.delta", {"type": "response.text.delta", "delta": "x"}), ("", {"n": 1})]
    assert out.shown() == [("output", "x")]


# ---- how a conversation ends ----

async def test_a_pushed_termination_ends_normally_and_skips_later_events(fake, caplog):
    inputs = [Pushed(RealtimeEvent.input_text("a"), TERMINATION, RealtimeEvent.input_text("never"))]
    with caplog.at_level(logging.INFO):
        result, (out,) = await run(fake, [], inputs)
    assert result is None and len(fake.received) == 3
    assert caplog.text.count("Conversation ended successfully.") == 1
    assert inputs[0].closed == 1 and out.closed == 1 and asyncio.all_tasks() == {asyncio.current_task()}


@pytest.mark.parametrize("code", [1000, 1011])
async def test_a_normal_close_hands_the_queued_tail_to_every_streamer(fake, code):
    script = [{"type": "response.output_audio_transcript.delta", "delta": "Hi "},
              {"type": "response.output_audio_transcript.delta", "delta": "there"},
              {"type": "response.done"}, ("close", code)]
    outputs = [Recorder(delay=0.2), Recorder()]
    if code == 1000:
        await run(fake, script, [Pushed()], outputs)
        expected = [("output", "Hi "), ("output", "there"), ("activity", "text_complete")]
        assert [o.shown() for o in outputs] == [expected, expected]
        assert [o.closed for o in outputs] == [1, 1]
    else:  # a failure does not wait for the slow streamer
        with pytest.raises(BaseExceptionGroup):
            await run(fake, script, [Pushed()], outputs)
        assert len(outputs[0].events) < 3 and [o.closed for o in outputs] == [1, 1]


async def test_an_abnormal_close_fails_in_a_group(fake, caplog):
    from websockets.exceptions import ConnectionClosedError

    with caplog.at_level(logging.INFO), pytest.raises(BaseExceptionGroup) as caught:
        await run(fake, [("close", 1011)], [Pushed()])
    assert caught.group_contains(ConnectionClosedError)
    assert "Conversation ended successfully." not in caplog.text


async def test_a_refused_handshake_raises_websockets_error_alone(fake):
    from websockets.exceptions import InvalidStatus

    fake.status = 401
    outputs = [Recorder()]
    with pytest.raises(InvalidStatus):
        await run(fake, [], [Pushed()], outputs)
    assert outputs[0].initialized == 0


async def test_a_failing_session_update_fails_in_a_group_before_any_streamer(fake):
    outputs = [Recorder()]
    with pytest.raises(BaseExceptionGroup) as caught:
        await run(fake, [], [Pushed()], outputs, config={"bad": object()})
    assert caught.group_contains(TypeError) and outputs[0].initialized == 0


async def test_a_dropped_speaker_leaves_the_others_and_a_failing_close_is_raised(fake, caplog):
    outputs = [Recorder(cancel_on="a", fail_close=True), Recorder()]
    script = [{"type": "response.text.delta", "delta": "a"}, {"type": "response.text.delta", "delta": "b"},
              ("close", 1000)]
    with caplog.at_level(logging.WARNING), pytest.raises(BaseExceptionGroup) as caught:
        await run(fake, script, [Pushed()], outputs)
    assert caught.group_contains(RuntimeError, match="close failed")
    assert outputs[0].events == [] and outputs[1].shown() == [("output", "a"), ("output", "b")]
    assert outputs[1].closed == 1 and "was cancelled while handling an event" in caplog.text


async def test_a_callers_cancellation_is_raised_again(fake, caplog):
    fake.script = [("sleep", 30)]
    task = asyncio.ensure_future(session().start([Pushed()], [Recorder()]))
    await asyncio.sleep(0.3)
    task.cancel()
    with caplog.at_level(logging.INFO), pytest.raises(asyncio.CancelledError):
        await task
    assert "Conversation ended successfully." not in caplog.text
