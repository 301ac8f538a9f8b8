import asyncio
import logging

import pytest

from fakes.google_live import GEMINI_PATH, VERTEX_PATH, FakeLive, b64decode
from ravu_inference._providers import google as google_errors
from ravu_inference._providers.google_genai_client import Client, types


@pytest.fixture
async def live():
    servers = []

    async def make(scripts=None, **kw):
        server = await FakeLive(scripts, **kw).start()
        servers.append(server)
        return server

    yield make
    for s in servers:
        await s.stop()


class Token:
    token = "tok-123"
    valid = True
    quota_project_id = None


async def test_gemini_connect_sends_setup_with_the_key_in_a_header_only(live, monkeypatch, caplog):
    server = await live([[{"serverContent": {"turnComplete": True}}]])
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", server.url)
    caplog.set_level(logging.DEBUG)
    client = Client(api_key="secret-key")
    config = {"response_modalities": ["AUDIO"], "temperature": 0.5, "inputAudioTranscription": {},
              "system_instruction": "be brief", "session_resumption": types.SessionResumptionConfig(handle=None),
              "tools": [types.Tool(function_declarations=[types.FunctionDeclaration(
                  name="f", description="d", parameters={"type": "object", "$defs": {}},
                  behavior=types.Behavior.NON_BLOCKING)])]}
    async with client.aio.live.connect(model="gemini-live", config=config) as session:
        messages = [m async for m in session.receive()]
    conn = server.connections[0]
    assert conn.path == GEMINI_PATH and conn.query == ""
    assert conn.headers["x-goog-api-key"] == "secret-key"
    assert conn.received[0] == {"setup": {
        "model": "models/gemini-live",
        "systemInstruction": {"parts": [{"text": "be brief"}], "role": "user"},
        "tools": [{"functionDeclarations": [{"description": "d", "name": "f",
                                             "parameters": {"type": "object", "$defs": {}},
                                             "behavior": "NON_BLOCKING"}]}],
        "sessionResumption": {},
        "inputAudioTranscription": {},
        "generationConfig": {"responseModalities": ["AUDIO"], "temperature": 0.5}}}
    assert [m.server_content.turn_complete for m in messages] == [True]
    assert "secret-key" not in caplog.text


async def test_vertex_connect_uses_a_bearer_and_the_full_model_name(live, monkeypatch):
    server = await live([[{"serverContent": {"turnComplete": True}}]])
    monkeypatch.setenv("GOOGLE_VERTEX_BASE_URL", server.url)
    client = Client(vertexai=True, credentials=Token(), project="p", location="l")
    async with client.aio.live.connect(model="m", config=None) as session:
        await session.send_realtime_input(text="hi")
    conn = server.connections[0]
    assert conn.path == VERTEX_PATH
    assert conn.headers["Authorization"] == "Bearer tok-123"
    assert conn.received[0] == {"setup": {"model": "projects/p/locations/l/publishers/google/models/m"}}


async def test_inputs_tool_responses_and_server_messages(live, monkeypatch):
    server = await live([[("wait", "toolResponse"),
                          {"serverContent": {"modelTurn": {"parts": [{"inlineData": {"data": "AAEC", "mimeType": "audio/pcm"}}]}}},
                          {"usageMetadata": {"totalTokenCount": 3}},
                          {"serverContent": {"turnComplete": True}},
                          {"serverContent": {"interrupted": True}}]])
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", server.url)
    async with Client(api_key="k").aio.live.connect(model="m") as session:
        await session.send_realtime_input(text="hello")
        await session.send_realtime_input(audio=types.Blob(data=b"\x00\xff", mime_type="audio/pcm;rate=16000"))
        await session.send_realtime_input(video={"data": b"\x01", "mime_type": "image/jpeg"})
        await session.send_tool_response(function_responses=[types.FunctionResponse(
            id="c1", name="f", response={"output": {"a": 1}}, scheduling=types.FunctionResponseScheduling.INTERRUPT)])
        turn = [m async for m in session.receive()]
        with pytest.raises(ValueError):
            await session.send_realtime_input(text="a", audio=types.Blob(data=b""))
        with pytest.raises(ValueError):
            await session.send_realtime_input()
        second = [await anext(aiter(session.receive()))]
    sent = server.connections[0].received[1:]
    assert sent[0] == {"realtimeInput": {"text": "hello"}}
    assert b64decode(sent[1]["realtimeInput"]["audio"]["data"]) == b"\x00\xff"
    assert sent[1]["realtimeInput"]["audio"]["mimeType"] == "audio/pcm;rate=16000"
    assert b64decode(sent[2]["realtimeInput"]["video"]["data"]) == b"\x01"
    assert sent[3] == {"toolResponse": {"functionResponses": [
        {"scheduling": "INTERRUPT", "id": "c1", "name": "f", "response": {"output": {"a": 1}}}]}}
    assert turn[0].server_content.model_turn.parts[0].inline_data.data == b"\x00\x01\x02"
    assert turn[0].tool_call is None and turn[1].usage_metadata is not None
    assert turn[2].server_content.turn_complete is True and len(turn) == 3
    assert second[0].server_content.interrupted is True


# The service's close reads as it sent it; ours, over a message past the size limit,
# reads as that limit.
@pytest.mark.parametrize("step, code, text", [
    (("close", 1011, "internal"), 1011, "1011 internal"),
    (b"\x00" * ((16 << 20) + 1), 1009,
     "1009 A message of the realtime connection passed the client's limit of 16 MiB"),
])
async def test_a_closed_connection_raises_the_family_error(live, monkeypatch, step, code, text):
    server = await live([[step]])
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", server.url)
    async with Client(api_key="k").aio.live.connect(model="m") as session:
        for _ in range(2):
            with pytest.raises(google_errors.APIError) as info:
                [m async for m in session.receive()]
            assert info.value.code == code and str(info.value) == text


async def test_unknown_config_field_and_missing_setup_complete(live, monkeypatch):
    server = await live(setup_reply={"other": {}})
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", server.url)
    client = Client(api_key="k")
    with pytest.raises(ValueError, match="bogus"):
        client.aio.live.connect(model="m", config={"bogus": 1})
    with pytest.raises(TimeoutError):
        async with client.aio.live.connect(model="m"):
            pass
