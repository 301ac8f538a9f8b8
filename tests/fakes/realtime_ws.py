"""A realtime provider's websocket endpoint on 127.0.0.1 (aiohttp, so client and fake
are different implementations): records each handshake and every client message, and
plays a script of server events."""

import asyncio
import json
from dataclasses import dataclass, field

from aiohttp import WSCloseCode, WSMsgType, web

from ravu_inference.realtime_session.input_streamer.input_streamer import BaseInputStreamer
from ravu_inference.realtime_session.output_streamer.output_streamer import BaseOutputStreamer
from tests.fakes.http_server import LocalApp


@dataclass
class Handshake:
    path: str
    query: dict
    raw_query: str
    headers: dict


@dataclass
class RealtimeFake(LocalApp):
    """`script` is a list of steps run after the first `first` client messages (the
    session configuration; 0 for a peer that speaks first): a dict or text is sent as
    text, bytes as binary; ("wait", n) waits until n client messages have arrived in all;
    ("until", test) until test(received) is true (10 s at most); ("close", code) closes;
    ("sleep", s). Without a close the fake reads until the client
    closes. `status` refuses the handshake with that HTTP status."""

    script: list = field(default_factory=list)
    status: int | None = None
    first: int = 1
    handshakes: list = field(default_factory=list)
    received: list = field(default_factory=list)
    _arrived: asyncio.Event | None = None

    @property
    def ws_url(self) -> str:
        return f"ws://127.0.0.1:{self.port}"

    def messages(self) -> list:
        return [json.loads(m) for m in self.received if isinstance(m, str)]

    async def _wait_for(self, count) -> None:
        test = count if callable(count) else lambda received: len(received) >= count
        while not test(self.received):
            self._arrived.clear()
            await self._arrived.wait()

    async def _reader(self, ws) -> None:
        async for msg in ws:
            if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                self.received.append(msg.data)
                self._arrived.set()
        self._arrived.set()

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        self.handshakes.append(
            Handshake(request.path, dict(request.query), request.raw_path.partition("?")[2], dict(request.headers))
        )
        if self.status:
            return web.Response(status=self.status, text='{"error": "refused"}')
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        self._arrived = asyncio.Event()
        reader = asyncio.ensure_future(self._reader(ws))
        try:
            await self._wait_for(self.first)
            for step in self.script:
                if isinstance(step, tuple) and step[0] in ("wait", "until"):
                    await asyncio.wait_for(self._wait_for(step[1]), 10)
                elif isinstance(step, tuple) and step[0] == "sleep":
                    await asyncio.sleep(step[1])
                elif isinstance(step, tuple) and step[0] == "close":
                    await ws.close(code=step[1])
                    break
                elif isinstance(step, bytes):
                    await ws.send_bytes(step)
                else:
                    await ws.send_str(step if isinstance(step, str) else json.dumps(step))
            await reader
        finally:
            reader.cancel()
            if not ws.closed:
                await ws.close(code=WSCloseCode.OK)
        return ws


class Pushed(BaseInputStreamer):
    """Puts its events on the input queue, then stays until cancelled."""

    def __init__(self, *events):
        self.events, self.closed = list(events), 0

    async def stream_input(self):
        for event in self.events:
            await self.input_queue.put(event)
        await asyncio.Event().wait()

    async def close(self):
        self.closed += 1
        await super().close()


class Recorder(BaseOutputStreamer):
    """Records the events handled; `delay` seconds spent on each make a slow streamer."""

    def __init__(self, fail_close=False, cancel_on=None, delay=0):
        self.events, self.initialized, self.closed = [], 0, 0
        self.fail_close, self.cancel_on, self.delay = fail_close, cancel_on, delay

    async def initialize(self, state):
        self.initialized += 1
        await super().initialize(state)

    async def handle(self, event):
        if self.cancel_on is not None and event.data == self.cancel_on:
            raise asyncio.CancelledError()
        if self.delay:
            await asyncio.sleep(self.delay)
        self.events.append(event)

    async def close(self):
        self.closed += 1
        if self.fail_close:
            raise RuntimeError("close failed")
        await super().close()

    def shown(self):
        return [(e.type.value, e.data if isinstance(e.data, bytes) else str(e.data)) for e in self.events]


async def converse(fake, session, script, inputs, outputs=None):
    """Runs one conversation of `session` against `fake` playing `script`; gives what
    `start` returned and the output streamers."""
    fake.script = script
    outputs = outputs if outputs is not None else [Recorder()]
    result = await asyncio.wait_for(session.start(inputs, outputs), 20)
    return result, outputs
