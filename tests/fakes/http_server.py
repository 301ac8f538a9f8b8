"""A scripted HTTP server on 127.0.0.1 for tests: records requests, replays answers.

    server.route("POST", "/v1/x", json={"ok": True})
    server.route("GET", "/events", sse=[{"event": "delta", "data": "hi"}, "data: raw"], pause=0.05)
    server.route("GET", "/slow", body=b"...", delay=2.0)
    ... client sends ...
    server.requests[-1].json()

Routing the same method and path again queues another answer: answers are served in
order and the last one repeats.
"""

from __future__ import annotations

import asyncio
import json as jsonlib
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable

from aiohttp import MultipartReader, web
from aiohttp.base_protocol import BaseProtocol
from aiohttp.streams import StreamReader
from multidict import CIMultiDict, MultiDict

from . import request_schemas  # relative: the fakes are imported as `fakes` and as `tests.fakes`


@dataclass
class Part:
    """One part of a multipart/form-data body."""

    name: str | None
    filename: str | None
    content_type: str
    data: bytes


@dataclass
class RecordedRequest:
    method: str
    path: str
    query: MultiDict
    headers: CIMultiDict
    body: bytes
    peer: tuple = ()  # the client's (host, port): the same for requests on one connection
    parts: list[Part] = field(default_factory=list)  # for multipart bodies
    disconnected: bool = False  # the client closed the connection before the answer ended
    at: float = field(default_factory=time.monotonic)  # when it arrived, on the fake's clock

    def json(self) -> Any:
        return jsonlib.loads(self.body)

    def text(self) -> str:
        return self.body.decode()


@dataclass
class Answer:
    status: int = 200
    headers: dict[str, str] | list[tuple[str, str]] | None = None
    body: bytes | None = None  # sent whole (after `delay`)
    chunks: list[bytes] | None = None  # sent one by one with `pause` between them
    pause: float = 0.0
    delay: float = 0.0  # before the status line and headers
    close_after: int | None = None  # drop the connection after this many body bytes
    handler: Callable[[web.Request, RecordedRequest], Awaitable[web.StreamResponse]] | None = None
    sent: int = 0  # body bytes written so far (each write waits for the socket to drain)
    schema: str | None = ""  # what the request body is checked against: "" from its path, None not at all


def sse_text(event: str | dict) -> bytes:
    """One event in wire form: a raw text block, or a dict of event/data/id/retry."""
    if isinstance(event, str):
        return (event + "\n\n").encode()
    lines = []
    for key in ("event", "id", "retry"):
        if key in event:
            lines.append(f"{key}: {event[key]}")
    data = event.get("data", "")
    if not isinstance(data, str):
        data = jsonlib.dumps(data)
    lines += [f"data: {line}" for line in data.split("\n")]
    return ("\n".join(lines) + "\n\n").encode()


async def parse_multipart(headers: CIMultiDict, body: bytes) -> list[Part]:
    # The limit is above the whole body: the reader is fed at once and never pauses.
    limit = max(2**16, len(body) + 1)
    reader = StreamReader(BaseProtocol(asyncio.get_running_loop()), limit, loop=asyncio.get_running_loop())
    reader.feed_data(body)
    reader.feed_eof()
    parts = []
    async for part in MultipartReader(headers, reader):
        parts.append(
            Part(part.name, part.filename, part.headers.get("Content-Type", ""), bytes(await part.read()))
        )
    return parts


async def write_answer(request: web.Request, response: web.StreamResponse, recorded, answer,
                       blocks: list[bytes]) -> web.StreamResponse:
    """Writes `blocks` as the body of `response`, `answer.pause` apart, dropping the
    connection after `answer.close_after` bytes; counts `answer.sent` and marks
    `recorded.disconnected` when the client or the script ends the exchange early."""
    if answer.close_after is not None:
        response.content_length = sum(len(p) for p in blocks)
    elif answer.chunks is None:
        response.content_length = len(blocks[0])
    try:
        await response.prepare(request)
        budget = answer.close_after
        for i, block in enumerate(blocks):
            if i and answer.pause:
                await asyncio.sleep(answer.pause)
            if budget is not None and len(block) >= budget:
                await response.write(block[:budget])
                answer.sent += budget
                request.transport.abort()
                recorded.disconnected = True
                return response
            if budget is not None:
                budget -= len(block)
            await response.write(block)
            answer.sent += len(block)
        await response.write_eof()
    except (ConnectionError, RuntimeError):
        recorded.disconnected = True
    except asyncio.CancelledError:
        recorded.disconnected = True
        raise
    return response


class LocalApp:
    """An aiohttp application on 127.0.0.1 (a free port) that sends every request to
    `self._handle`; the base of the fake servers. Every request body is first checked
    against its provider's published schema (fakes.request_schemas): a violation fails
    the test that sent it."""

    _runner: web.AppRunner | None = None
    port = 0
    dialect: str | None = None  # the provider the fake stands for, when it speaks a dialect (request_schemas.DIALECTS)

    def request_schema(self, request: web.Request) -> str | None:
        """The schema a request's body must meet: "" names it from the path, None skips it."""
        return ""

    async def _checked(self, request: web.Request) -> web.StreamResponse:
        schema = self.request_schema(request)
        if schema == "":
            schema = request_schemas.http_schema(request.method, request.path, request.headers)
        if schema is not None:
            body = await request.read()  # kept by aiohttp: `_handle` reads the same bytes
            parts = ()
            if request.content_type.startswith("multipart/"):
                parts = await parse_multipart(request.headers, body)
            request_schemas.check_http(request.method, request.path, request.headers, body, parts, schema,
                                       self.dialect)
        return await self._handle(request)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    async def start(self):
        app = web.Application(client_max_size=1 << 30)
        app.router.add_route("*", "/{tail:.*}", self._checked)
        # Handlers still sleeping in a scripted delay are cancelled at once on stop.
        self._runner = web.AppRunner(app, access_log=None, handle_signals=False, shutdown_timeout=0.1)
        await self._runner.setup()
        # A deep accept queue: thousands of clients may connect at once.
        site = web.TCPSite(self._runner, "127.0.0.1", 0, backlog=4096)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None


class FakeServer(LocalApp):
    def __init__(self) -> None:
        self.requests: list[RecordedRequest] = []
        self._routes: dict[tuple[str, str], list[Answer]] = {}

    def route(
        self,
        method: str,
        path: str,
        *,
        status: int = 200,
        json: Any = None,
        body: bytes | str | None = None,
        sse: list[str | dict] | None = None,
        jsonl: list[Any] | None = None,
        chunks: list[bytes] | None = None,
        headers: dict[str, str] | list[tuple[str, str]] | None = None,
        pause: float = 0.0,
        delay: float = 0.0,
        close_after: int | None = None,
        handler: Callable | None = None,
        schema: str | None = "",
    ) -> Answer:
        """Scripts the answer to `method path`; returns it (its `sent` counts bytes written).
        `schema` names what the request body is checked against (fakes.request_schemas):
        "" the provider schema its path names (a handler's own `request_schema`
        attribute first), None none (a test's deliberately foreign body)."""
        content_type = None
        if json is not None:
            body, content_type = jsonlib.dumps(json).encode(), "application/json"
        elif sse is not None:
            chunks, content_type = [sse_text(e) for e in sse], "text/event-stream"
        elif jsonl is not None:
            chunks = [(jsonlib.dumps(x) + "\n").encode() for x in jsonl]
            content_type = "application/x-ndjson"
        if isinstance(body, str):
            body = body.encode()
        all_headers = list(headers.items() if isinstance(headers, dict) else headers or [])
        if content_type and not any(k.lower() == "content-type" for k, _ in all_headers):
            all_headers.append(("Content-Type", content_type))
        if schema == "" and handler is not None:
            schema = getattr(handler, "request_schema", "")
        answer = Answer(status, all_headers, body, chunks, pause, delay, close_after, handler, schema=schema)
        self._routes.setdefault((method.upper(), path), []).append(answer)
        return answer

    def reset(self) -> None:
        self.requests.clear()
        self._routes.clear()

    def request_schema(self, request: web.Request) -> str | None:
        answers = self._routes.get((request.method, request.path))
        return answers[0].schema if answers else ""

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        recorded = RecordedRequest(
            request.method, request.path, MultiDict(request.query), CIMultiDict(request.headers), body,
            tuple(request.transport.get_extra_info("peername") or ()),
        )
        if request.content_type.startswith("multipart/"):
            recorded.parts = await parse_multipart(request.headers, body)
        self.requests.append(recorded)
        answers = self._routes.get((request.method, request.path))
        if not answers:
            return web.Response(status=404, text=f"no route for {request.method} {request.path}")
        answer = answers.pop(0) if len(answers) > 1 else answers[0]
        if answer.handler is not None:
            return await answer.handler(request, recorded)
        if answer.delay:
            await asyncio.sleep(answer.delay)
        response = web.StreamResponse(status=answer.status, headers=CIMultiDict(answer.headers or []))
        blocks = answer.chunks if answer.chunks is not None else [answer.body or b""]
        return await write_answer(request, response, recorded, answer, blocks)


class ThreadedServer:
    """Runs a FakeServer on its own loop in a thread, for blocking clients."""

    def __init__(self, server=None) -> None:
        self.server = server if server is not None else FakeServer()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    def __enter__(self) -> FakeServer:
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self.server.start(), self._loop).result(10)
        return self.server

    async def _stop(self) -> None:
        await self.server.stop()
        # Handlers still in a scripted delay would otherwise die pending with the loop.
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for task in others:
            task.cancel()
        await asyncio.gather(*others, return_exceptions=True)

    def __exit__(self, *exc: object) -> None:
        asyncio.run_coroutine_threadsafe(self._stop(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
