"""The websocket realtime sessions (OpenAI, xAI, Gemini Live) side by side, each against
its fake on 127.0.0.1: a normal close hands every event already received to a slow
output streamer and the run ends as a success; a message past the client's own size
limit ends the run with that limit named, after one connection, retries allowed."""

import asyncio
import base64
import logging

import pytest
from ravu_core.retry import RetryConfig

import ravu_inference.realtime_session.xai_realtime_session as xai
from ravu_inference.exceptions import InvokerRuntimeError
from ravu_inference.realtime_session.google_realtime_session import GoogleRealtimeSession
from ravu_inference.realtime_session.openai_realtime_session import OpenAIRealtimeSession
from ravu_inference.realtime_session.schema import RealtimeEvent
from tests.fakes.google_live import FakeLive
from tests.fakes.realtime_ws import Pushed, RealtimeFake, Recorder

MiB = 1 << 20
RETRIED = RetryConfig(max_retries=2, base_delay=0.01, max_delay=0.01, timeout=30)
CLOSE = "normal close"  # a step of every fake's script: the server closes with 1000
SUCCESS = "Conversation ended successfully."


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class OpenAIStyle:
    """The OpenAI and xAI sessions: the OpenAI-style events over the realtime fake."""

    def __init__(self, name):
        self.name = name

    async def start(self, monkeypatch):
        self.fake = await RealtimeFake().start()
        if self.name == "openai":
            monkeypatch.setenv("OPENAI_BASE_URL", f"{self.fake.url}/v1")
            monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
        else:
            monkeypatch.setattr(xai, "XAI_REALTIME_BASE_URL", f"{self.fake.ws_url}/v1/realtime")
            monkeypatch.setenv("XAI_API_KEY", "xai-test")

    def session(self):
        make = OpenAIRealtimeSession if self.name == "openai" else xai.XAIRealtimeSession
        return make("m", retry_config=RETRIED)

    def delta(self, audio: bytes) -> dict:
        return {"type": "response.output_audio.delta", "delta": b64(audio)}

    def speech_started(self) -> dict:
        return {"type": "input_audio_buffer.speech_started", "audio_start_ms": 0, "item_id": "item_1"}

    def play(self, steps):
        self.fake.script = [("close", 1000) if s == CLOSE else s for s in steps]

    def connections(self) -> int:
        return len(self.fake.handshakes)


class GeminiLive:
    name = "gemini"

    async def start(self, monkeypatch):
        self.fake = await FakeLive().start()
        monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", self.fake.url)

    def session(self):
        return GoogleRealtimeSession("m", api_key="k", retry_config=RETRIED)

    def delta(self, audio: bytes) -> dict:
        return {"serverContent": {"modelTurn": {"parts": [{"inlineData": {"data": b64(audio),
                                                                           "mimeType": "audio/pcm"}}]}}}

    def speech_started(self) -> dict:  # the user spoke over the model
        return {"serverContent": {"interrupted": True}}

    def play(self, steps):
        self.fake.scripts = [[("close", 1000, "done") if s == CLOSE else s for s in steps]]

    def connections(self) -> int:
        return len(self.fake.connections)


@pytest.fixture(params=[OpenAIStyle("openai"), OpenAIStyle("xai"), GeminiLive()], ids=lambda p: p.name)
async def provider(request, monkeypatch):
    p = request.param
    await p.start(monkeypatch)
    yield p
    await p.fake.stop()


async def test_a_normal_close_delivers_every_event_received_and_ends_the_run(provider, caplog):
    deltas = [bytes([i, i]) for i in range(40)]
    provider.play([*map(provider.delta, deltas), CLOSE])
    inputs, output = [Pushed()], Recorder(delay=0.01)
    with caplog.at_level(logging.INFO):
        result = await asyncio.wait_for(provider.session().start(inputs, [output]), 30)
    assert result is None
    assert [e.data for e in output.events] == deltas
    assert caplog.messages.count(SUCCESS) == 1
    assert provider.connections() == 1 and inputs[0].closed == output.closed == 1


async def test_a_message_past_the_clients_limit_is_named_and_not_asked_for_again(provider, caplog):
    provider.play([b"\x00" * (16 * MiB + 1)])
    session, output = provider.session(), Recorder()
    with caplog.at_level(logging.INFO), pytest.raises(InvokerRuntimeError) as caught:
        await asyncio.wait_for(session.start([Pushed()], [output]), 30)
    assert caught.value.message == (
        f"[{type(session).__name__}] A message of the realtime connection passed the client's limit of 16 MiB: "
        "the client stopped reading it, and asking again meets the same limit.")
    assert provider.connections() == 1 and output.closed == 1
    assert SUCCESS not in caplog.messages


class Flood(Pushed):
    """Sends text without pause, so that sends meet the connection while it closes."""

    async def stream_input(self):
        while True:
            await self.input_queue.put(RealtimeEvent.input_text("x"))
            await asyncio.sleep(0)


class ClosedSends(list):
    """The sends of any session's websocket that met the peer's normal close. With `hold`,
    the receiving side learns of the close only once a send has met it (5 s at most)."""

    def __init__(self, monkeypatch):
        from websockets.asyncio.client import ClientConnection
        from websockets.exceptions import ConnectionClosedOK

        super().__init__()
        self.hold, met = False, asyncio.Event()
        send, recv = ClientConnection.send, ClientConnection.recv

        async def counted(connection, *args, **kwargs):
            try:
                return await send(connection, *args, **kwargs)
            except ConnectionClosedOK as e:
                self.append(e)
                met.set()
                raise

        async def held(connection, *args, **kwargs):
            try:
                return await recv(connection, *args, **kwargs)
            except ConnectionClosedOK:
                if self.hold:
                    await asyncio.wait_for(met.wait(), 5)
                raise

        monkeypatch.setattr(ClientConnection, "send", counted)
        monkeypatch.setattr(ClientConnection, "recv", held)


@pytest.fixture
def closed_sends(monkeypatch):
    return ClosedSends(monkeypatch)


async def test_a_normal_close_met_while_sending_ends_the_run_as_a_success(provider, caplog, closed_sends):
    provider.play([provider.delta(b"ab"), CLOSE])
    inputs, output = [Flood()], Recorder()
    closed_sends.hold = True  # the flood's next send meets the close before the receiver ends the run
    with caplog.at_level(logging.INFO):
        result = await asyncio.wait_for(provider.session().start(inputs, [output]), 30)
    assert result is None
    assert closed_sends, "no send met the close"
    assert caplog.messages.count(SUCCESS) == 1 and provider.connections() == 1


# The user starts speaking and the peer closes at once: xAI answers the speech with a
# response.cancel, which meets the close.
async def test_a_normal_close_right_after_speech_started_ends_the_run_as_a_success(provider, caplog, closed_sends):
    provider.play([provider.speech_started(), CLOSE])
    inputs, output = [Pushed()], Recorder()
    with caplog.at_level(logging.INFO):
        result = await asyncio.wait_for(provider.session().start(inputs, [output]), 30)
    assert result is None
    assert caplog.messages.count(SUCCESS) == 1 and provider.connections() == 1
    if provider.name == "xai":
        assert closed_sends, "the response.cancel did not meet the close"
