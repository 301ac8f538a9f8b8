import asyncio
import logging

import pytest
from ravu_core import RetryConfig, Tool

import ravu_inference.realtime_session.google_realtime_session as module
from fakes.google_live import FakeLive, b64decode
from ravu_inference.realtime_session.google_realtime_session import GoogleRealtimeSession, ReconnectNeededError
from ravu_inference.realtime_session.input_streamer.input_streamer import BaseInputStreamer
from ravu_inference.realtime_session.output_streamer.output_streamer import BaseOutputStreamer
from ravu_inference.realtime_session.schema import RealtimeActivityType, RealtimeEvent

TERMINATION = RealtimeEvent.activity(RealtimeActivityType.TERMINATION)


class Inputs(BaseInputStreamer):
    """Pushes its events once per connection, then waits for `release` before terminating."""

    def __init__(self, events, release=None):
        super().__init__()
        self.events, self.release, self.calls = events, release, []

    async def initialize(self, state, input_queue):
        self.calls.append("init")
        await super().initialize(state, input_queue)

    async def stream_input(self):
        for e in self.events:
            self.input_queue.put_nowait(e)
        if self.release is not None:
            await self.release.wait()
            self.input_queue.put_nowait(TERMINATION)

    async def close(self):
        self.calls.append("close")


class Outputs(BaseOutputStreamer):
    def __init__(self, until=None, release=None, fail_close=False):
        self.events, self.calls = [], []
        self.until, self.release, self.fail_close = until, release, fail_close

    async def initialize(self, state):
        self.calls.append("init")

    async def handle(self, event):
        self.events.append((event.type.value, event.data, dict(event.metadata)))
        if self.until and self.until(self.events):
            self.release.set()

    async def close(self):
        self.calls.append("close")
        if self.fail_close:
            raise RuntimeError("close failed")


@pytest.fixture
async def live(monkeypatch):
    servers = []

    async def make(scripts):
        server = await FakeLive(scripts).start()
        servers.append(server)
        monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", server.url)
        return server

    yield make
    for s in servers:
        await s.stop()


def kinds(events):
    return [(t, d if not isinstance(d, bytes) else "bytes", m.get("role")) for t, d, m in events]


async def test_text_audio_image_in_and_every_server_field_out(live):
    server = await live([[
        ("wait", "never-sent-before-input"),
    ]])
    server.scripts = [[
        {"serverContent": {"modelTurn": {"parts": [{"inlineData": {"data": "AAE=", "mimeType": "audio/pcm"}},
                                                   {"text": "ignored"}, {"inlineData": {"data": "AgM="}}]}}},
        {"serverContent": {"inputTranscription": {"text": "hi", "finished": True},
                           "outputTranscription": {"text": "hello", "finished": True},
                           "generationComplete": True, "turnComplete": True}},
        {"serverContent": {"outputTranscription": {"text": "", "finished": 1}}},
    ]]
    release = asyncio.Event()
    inputs = Inputs([RealtimeEvent.input_text("typed"), RealtimeEvent.input_audio(b"\x01\x02"),
                     RealtimeEvent.input_image(b"\x03", {"mime_type": "image/png"})], release)
    outputs = Outputs(until=lambda ev: len(ev) == 8, release=release)
    session = GoogleRealtimeSession("gemini-live", api_key="k")
    await session.start([inputs], [outputs])
    assert kinds(outputs.events) == [
        ("output", "bytes", None), ("output", "bytes", None),
        ("input", "hi", None), ("activity", "text_complete", "user"),
        ("output", "hello", None), ("activity", "text_complete", "assistant"),
        ("activity", "text_complete", "assistant"), ("activity", "text_complete", None)]
    assert outputs.events[0][1] == b"\x00\x01"
    setup, *sent = server.connections[0].received
    assert setup["setup"] == {"model": "models/gemini-live",
                              "sessionResumption": {},
                              "inputAudioTranscription": {}, "outputAudioTranscription": {},
                              "generationConfig": {"responseModalities": ["AUDIO"]}}
    assert sent[0] == {"realtimeInput": {"text": "typed"}}
    assert sent[1]["realtimeInput"]["audio"]["mimeType"] == "audio/pcm"
    assert b64decode(sent[1]["realtimeInput"]["audio"]["data"]) == b"\x01\x02"
    assert sent[2]["realtimeInput"]["video"]["mimeType"] == "image/png"
    assert inputs.calls == ["init", "close"] and outputs.calls == ["init", "close"]


async def slow(x):
    await asyncio.sleep(0.05)
    return {"x": x}


async def fast(**_):
    raise ValueError("bad input")


async def nan():
    return float("nan")


TOOLS = [Tool(name="slow", description="s", input_schema={"type": "object", "properties": {"x": {"$ref": "#/$defs/X"}},
                                                          "$defs": {"X": {"type": "integer"}}}, func=slow),
         Tool(name="fast", description="f", input_schema={"type": "object"}, func=fast),
         Tool(name="nan", description="n", input_schema={"type": "object"}, func=nan)]


async def test_tools_run_per_batch_and_answer_in_batch_order(live):
    server = await live([[
        {"toolCall": {"functionCalls": [{"id": "1", "name": "slow", "args": {"x": 2}},
                                        {"id": "2", "name": "fast"}, {"id": "3", "name": "missing"}, {"id": "4", "name": "nan"},
                                        {"name": "no-id"}]}},
        ("wait", "toolResponse"),
        {"serverContent": {"turnComplete": True}},
    ]])
    release = asyncio.Event()
    outputs = Outputs(until=lambda ev: ev[-1][1] == "text_complete", release=release)
    session = GoogleRealtimeSession("m", api_key="k", tools=TOOLS)
    await session.start([Inputs([], release)], [outputs])
    setup = server.connections[0].received[0]["setup"]
    assert setup["tools"] == [{"functionDeclarations": [
        {"description": "s", "name": "slow", "parameters": {"type": "object", "properties": {"x": {"type": "integer"}}},
         "behavior": "NON_BLOCKING"},
        {"description": "f", "name": "fast", "parameters": {"type": "object"}, "behavior": "NON_BLOCKING"},
        {"description": "n", "name": "nan", "parameters": {"type": "object"}, "behavior": "NON_BLOCKING"}]}]
    responses = [m for m in server.connections[0].received if "toolResponse" in m]
    assert len(responses) == 1
    assert responses[0]["toolResponse"]["functionResponses"] == [
        {"scheduling": "INTERRUPT", "id": "1", "name": "slow", "response": {"output": {"x": 2}}},
        {"scheduling": "INTERRUPT", "id": "2", "name": "fast", "response": {"error": "bad input"}},
        {"scheduling": "INTERRUPT", "id": "3", "name": "missing", "response": {"error": "'missing'"}},
        {"scheduling": "INTERRUPT", "id": "4", "name": "nan", "response": {"error": responses[0]["toolResponse"]["functionResponses"][3]["response"]["error"]}}]
    assert "JSON" in responses[0]["toolResponse"]["functionResponses"][3]["response"]["error"]
    calls = [m["name"] for _, d, m in outputs.events if d == "tool_call"]
    done = [m["result"] for _, d, m in outputs.events if d == "tool_call_complete"]
    assert calls == ["slow", "fast", "missing", "nan"]
    assert done[:2] == [{"error": "bad input"}, {"error": "'missing'"}] and done[3] == {"output": {"x": 2}}


async def test_go_away_resumes_with_the_stored_handle(live, caplog):
    caplog.set_level(logging.INFO)
    server = await live([
        [{"sessionResumptionUpdate": {"resumable": True, "newHandle": "h1"}, "serverContent": {"turnComplete": True}},
         {"goAway": {"timeLeft": "10s"}}],
        [{"serverContent": {"turnComplete": True}}],
    ])
    release = asyncio.Event()
    outputs = Outputs(until=lambda ev: len(ev) == 2, release=release)
    inputs = Inputs([], release)
    await GoogleRealtimeSession("m", api_key="k").start([inputs], [outputs])
    assert len(server.connections) == 2
    assert "handle" not in server.connections[0].received[0]["setup"]["sessionResumption"]
    assert server.connections[1].received[0]["setup"]["sessionResumption"] == {"handle": "h1"}
    assert inputs.calls == ["init", "close", "init", "close"]
    assert "Connection closing in 10s. Restarting the session..." in caplog.text
    assert caplog.text.index("Restarting") < caplog.text.index("Conversation ended successfully.")


async def test_quick_go_aways_back_off_and_stop(live, monkeypatch):
    monkeypatch.setattr(module, "GOOGLE_LIVE_RECONNECT_DELAY", 0.01)
    monkeypatch.setattr(module, "GOOGLE_LIVE_RECONNECT_LIMIT", 2)
    server = await live([[{"goAway": {"timeLeft": "1s"}}]])
    with pytest.raises(ExceptionGroup) as info:
        await GoogleRealtimeSession("m", api_key="k").start([Inputs([])], [Outputs()])
    assert all(isinstance(e, ReconnectNeededError) for e in info.value.exceptions)
    assert len(server.connections) == 3


async def test_a_close_without_go_away_ends_the_run_with_its_error(live):
    from ravu_inference._providers.google import APIError
    await live([[("close", 1011, "boom")]])
    with pytest.raises(ExceptionGroup) as info:
        await GoogleRealtimeSession("m", api_key="k").start([Inputs([])], [Outputs()])
    assert isinstance(info.value.exceptions[0], APIError) and info.value.exceptions[0].code == 1011


async def test_outside_cancellation_is_raised_as_the_time_limit(live, caplog):
    caplog.set_level(logging.INFO)
    await live([[("wait", "never")]])
    inputs, outputs = Inputs([]), Outputs()
    with pytest.raises(TimeoutError):
        await GoogleRealtimeSession("m", api_key="k", retry_config=RetryConfig(timeout=0.3)).start([inputs], [outputs])
    assert inputs.calls == ["init", "close"] and outputs.calls == ["init", "close"]
    assert "Conversation ended successfully." not in caplog.text


async def test_every_streamer_is_closed_when_one_close_fails(live):
    await live([[{"serverContent": {"turnComplete": True}}]])
    release = asyncio.Event()
    inputs, first = Inputs([], release), Outputs(until=lambda ev: True, release=release, fail_close=True)
    second = Outputs()
    with pytest.raises(Exception) as info:
        await GoogleRealtimeSession("m", api_key="k").start([inputs], [first, second])
    assert "close failed" in repr(info.value) or "close failed" in str(info.value.exceptions)
    assert inputs.calls[-1] == first.calls[-1] == second.calls[-1] == "close"


@pytest.mark.parametrize("schema, error", [
    ({"$ref": "https://example.com/s.json"}, "outside"),
    ({"properties": {"a": {"$ref": "#/$defs/missing"}}}, "unresolvable"),
    ({"$defs": {"A": {"items": {"$ref": "#/$defs/A"}}}, "properties": {"a": {"$ref": "#/$defs/A"}}}, "cyclic"),
])
def test_refs_that_cannot_be_resolved_are_refused(schema, error):
    tool = Tool(name="t", description="d", input_schema=schema, func=slow)
    with pytest.raises(ValueError, match=f"'t'.*{error}"):
        GoogleRealtimeSession("m", api_key="k", tools=[tool])


def test_config_defaults_and_caller_entries():
    s = GoogleRealtimeSession("m", api_key="k", config={"response_modalities": ["TEXT"], "tools": ["x"]})
    assert s.config == {"response_modalities": ["TEXT"], "input_audio_transcription": {},
                        "output_audio_transcription": {}, "tools": ["x"]}
    assert s.client_params == {"api_key": "k"} and s.tool_dict == {}
    nested = Tool(name="t", description="d", func=slow,
                  input_schema={"properties": {"p": {"$defs": {"k": 1}}}, "$defs": {}})
    declaration = GoogleRealtimeSession("m", tools=[nested]).config["tools"][0].function_declarations[0]
    assert declaration.parameters == {"properties": {"p": {"$defs": {"k": 1}}}}


class Obj:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def orchestrator(session=None):
    from ravu_inference.realtime_session.schema import RealtimeState
    return module.GoogleRealtimeOrchestrator(session, None, asyncio.Queue(), asyncio.Queue(), [], [],
                                             RealtimeState(), {}, logging.getLogger("t"))


def drain(queue):
    out = []
    while not queue.empty():
        e = queue.get_nowait()
        out.append((e.data if not isinstance(e.data, bytes) else e.data, dict(e.metadata).get("role")))
    return out


@pytest.mark.parametrize("content, expected", [
    (Obj(model_turn=Obj(parts=[Obj(inline_data=Obj(data=b"a")), Obj(text="t"), Obj(inline_data=Obj(data="s")),
                               Obj(inline_data=Obj(data=b"b"))])), [(b"a", None), (b"b", None)]),
    (Obj(model_turn=Obj(parts=[])), []),
    (Obj(input_transcription=Obj(text="", finished=True)), [("text_complete", "user")]),
    (Obj(output_transcription=Obj(text="x", finished=1), turn_complete=1, interrupted=1), [("x", None)]),
    (Obj(interrupted=True, turn_complete=True), [("interruption", None), ("text_complete", None)]),
])
async def test_server_content_becomes_events(content, expected):
    o = orchestrator()
    o._process_audio_output(content)
    o._process_text_output(content)
    await o._process_activity_output(content)
    assert drain(o.output_queue) == expected
    assert await o.state.get_interruption() is (getattr(content, "interrupted", None) is True)


async def test_resumption_keeps_or_replaces_the_handle_then_go_away_raises():
    o = orchestrator()
    await o._process_session_resumption(Obj(session_resumption_update=Obj(resumable=False, new_handle="x")))
    assert await o.state.get_session_handler() is None
    with pytest.raises(ReconnectNeededError):
        await o._process_session_resumption(Obj(session_resumption_update=Obj(resumable=True, new_handle="h"),
                                                go_away=Obj(time_left="3s")))
    assert await o.state.get_session_handler() == "h"


async def test_an_empty_receive_stream_ends_the_loop_instead_of_spinning():
    class Empty:
        def receive(self):
            async def gen():
                return
                yield
            return gen()
    with pytest.raises(RuntimeError, match="without a message"):
        await asyncio.wait_for(orchestrator(Empty())._receive_model_output(), 2)
