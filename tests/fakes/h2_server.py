"""A scripted HTTP/2 server (hypercorn over TLS, ALPN "h2" then "http/1.1") on 127.0.0.1.

    server = await H2Server(cert, key).start()
    server.route("GET", "/h", body=b"x", headers=[("x-rep", "1"), ("x-rep", "2")])
    answer = server.route("GET", "/sse", sse=[{"data": "a"}, {"data": "b"}], gated=True)
    answer.release()  # a gated answer sends its next part only when released

Each recorded request carries the HTTP version and the client's address, so tests
tell which connection served it, and whether its stream was reset before the end.
"""

from __future__ import annotations

import asyncio
import logging
import socket
from dataclasses import dataclass, field

from hypercorn.asyncio import serve
from hypercorn.config import Config
from multidict import CIMultiDict, MultiDict

from . import request_schemas  # relative: the fakes are imported as `fakes` and as `tests.fakes`
from fakes.http_server import RecordedRequest, parse_multipart, sse_text


@dataclass
class H2Request(RecordedRequest):
    http_version: str = ""  # as the ASGI scope reports it: "2", "1.1"


@dataclass
class H2Answer:
    status: int
    headers: list[tuple[str, str]]
    parts: list[bytes]
    gated: bool = False
    sent: int = 0  # parts written so far
    _gate: asyncio.Semaphore = field(default_factory=lambda: asyncio.Semaphore(0))

    def release(self, parts: int = 1) -> None:
        """Lets a gated answer send `parts` more of its parts (the first goes unasked)."""
        for _ in range(parts):
            self._gate.release()


class H2Server:
    def __init__(self, certfile, keyfile) -> None:
        self.requests: list[H2Request] = []
        self._routes: dict[tuple[str, str], H2Answer] = {}
        self._certfile, self._keyfile = str(certfile), str(keyfile)
        self._stop = asyncio.Event()
        self._task: asyncio.Task | None = None
        self.port = 0

    @property
    def url(self) -> str:
        return f"https://127.0.0.1:{self.port}"

    @property
    def connections(self) -> set[tuple]:
        """The client addresses seen: one per connection."""
        return {r.peer for r in self.requests}

    def route(
        self,
        method: str,
        path: str,
        *,
        status: int = 200,
        body: bytes | str = b"",
        sse: list[str | dict] | None = None,
        headers: list[tuple[str, str]] | None = None,
        gated: bool = False,
    ) -> H2Answer:
        headers = list(headers or [])
        if sse is not None:
            parts = [sse_text(e) for e in sse]
            headers.append(("content-type", "text/event-stream"))
        else:
            parts = [body.encode() if isinstance(body, str) else body]
        answer = H2Answer(status, headers, parts, gated)
        self._routes[(method.upper(), path)] = answer
        return answer

    async def _app(self, scope, receive, send) -> None:
        if scope["type"] != "http":
            return
        body = b""
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            body += message.get("body", b"")
            if not message.get("more_body"):
                break
        recorded = H2Request(
            scope["method"], scope["path"], MultiDict(), CIMultiDict(
                (k.decode("latin-1"), v.decode("latin-1")) for k, v in scope["headers"]
            ), body, tuple(scope.get("client") or ()), http_version=scope["http_version"],
        )
        self.requests.append(recorded)
        # Bodies sent to a provider's path are checked as every fake checks them.
        parts = ()
        if recorded.headers.get("Content-Type", "").startswith("multipart/"):
            parts = await parse_multipart(recorded.headers, body)
        request_schemas.check_http(recorded.method, recorded.path, recorded.headers, body, parts)
        answer = self._routes.get((scope["method"], scope["path"]))
        if answer is None:
            answer = H2Answer(404, [], [b"no route"])
        done = False

        async def respond() -> None:
            nonlocal done
            await send({
                "type": "http.response.start",
                "status": answer.status,
                "headers": [(k.encode(), v.encode()) for k, v in answer.headers],
            })
            for i, part in enumerate(answer.parts):
                if i and answer.gated:
                    await answer._gate.acquire()
                await send({"type": "http.response.body", "body": part, "more_body": True})
                answer.sent += 1
            done = True
            await send({"type": "http.response.body", "body": b""})

        async def watch() -> None:
            # The next message comes only when the stream (or connection) closes.
            await receive()
            if not done:
                recorded.disconnected = True

        responder, watcher = asyncio.ensure_future(respond()), asyncio.ensure_future(watch())
        await asyncio.wait([responder, watcher], return_when=asyncio.FIRST_COMPLETED)
        if not responder.done():
            responder.cancel()
        await asyncio.gather(responder, return_exceptions=True)
        watcher.cancel()
        await asyncio.gather(watcher, return_exceptions=True)

    async def start(self) -> "H2Server":
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(128)  # connects queue until hypercorn accepts
        self.port = sock.getsockname()[1]
        config = Config()
        config.bind = [f"fd://{sock.detach()}"]  # hypercorn takes the socket over
        config.certfile, config.keyfile = self._certfile, self._keyfile
        config.alpn_protocols = ["h2", "http/1.1"]
        config.graceful_timeout = 0.5
        config.accesslog = None
        config.errorlog = logging.getLogger("fakes.h2_server")
        self._task = asyncio.ensure_future(serve(self._app, config, shutdown_trigger=self._stop.wait))
        return self

    async def stop(self) -> None:
        if self._task is not None:
            self._stop.set()
            await self._task
            self._task = None
