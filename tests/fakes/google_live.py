"""A fake Gemini Live server on 127.0.0.1 speaking BidiGenerateContent JSON.

Each connection is one scripted session: the first client message must be `setup`, the
server answers `setupComplete`, then plays `script` steps, one list per connection (the
last repeats). A step is a server message (sent as a binary frame), bytes (sent as they
are), ("wait", kind) to wait for a client message whose key is `kind`, ("close", code,
reason) to close, or ("sleep", seconds).
"""

from __future__ import annotations

import asyncio
import base64
import json

from aiohttp import WSMsgType, web

GEMINI_PATH = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent"
VERTEX_PATH = "/ws/google.cloud.aiplatform.v1beta1.LlmBidiService/BidiGenerateContent"


def b64decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text.replace("+", "-").replace("/", "_") + "=" * (-len(text) % 4))


class Connection:
    def __init__(self, request):
        self.path = request.path
        self.query = request.query_string
        self.headers = request.headers
        self.received: list[dict] = []


class FakeLive:
    def __init__(self, scripts: list[list] | None = None, setup_reply: dict | None = None):
        self.scripts = scripts or [[("wait", "never")]]
        self.setup_reply = setup_reply if setup_reply is not None else {"setupComplete": {}}
        self.connections: list[Connection] = []
        self.runner = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    async def start(self):
        app = web.Application()
        app.router.add_get(GEMINI_PATH, self.handle)
        app.router.add_get(VERTEX_PATH, self.handle)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        await self.runner.cleanup()

    async def handle(self, request):
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        conn = Connection(request)
        script = self.scripts[min(len(self.connections), len(self.scripts) - 1)]
        self.connections.append(conn)
        messages = self._messages(ws, conn)
        first = await anext(messages, None)
        if first is None or "setup" not in first:
            await ws.close(code=1007, message=b"setup must come first")
            return ws
        await ws.send_bytes(json.dumps(self.setup_reply).encode())
        for step in script:
            if isinstance(step, dict):
                await ws.send_bytes(json.dumps(step).encode())
            elif isinstance(step, bytes):
                await ws.send_bytes(step)
            elif step[0] == "wait":
                async for message in messages:
                    if step[1] in message:
                        break
                else:
                    return ws
            elif step[0] == "close":
                await ws.close(code=step[1], message=step[2].encode())
                return ws
            elif step[0] == "sleep":
                await asyncio.sleep(step[1])
        async for _ in messages:
            pass
        return ws

    async def _messages(self, ws, conn):
        async for msg in ws:
            if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                data = json.loads(msg.data)
                conn.received.append(data)
                yield data
