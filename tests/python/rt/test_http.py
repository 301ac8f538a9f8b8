"""The HTTP transport against the local fake server (127.0.0.1 only)."""

import asyncio
import contextvars
import gc
import os
import re
import selectors
import socket
import ssl
import struct
import subprocess
import threading
import time
import weakref
from pathlib import Path

import pytest

from ravu_inference import _http as http


@pytest.fixture
async def client():
    c = http.AsyncClient()
    yield c
    await c.aclose()


async def eventually(predicate, timeout=10.0):
    """Waits until `predicate()` holds; generous, so slow machines do not fail."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.02)


def watched_fds():
    """File descriptors the running loop watches, directly or through an epoll set it
    watches (the transport keeps curl's sockets in one)."""
    fds = set()
    for fd in asyncio.get_running_loop()._selector.get_map():
        if os.readlink(f"/proc/self/fd/{fd}") != "anon_inode:[eventpoll]":
            fds.add(fd)
            continue
        with open(f"/proc/self/fdinfo/{fd}") as info:
            fds.update(int(line.split()[1]) for line in info if line.startswith("tfd:"))
    return fds


@pytest.fixture
def silent_listener():
    """A 127.0.0.1 listener that never accepts, its queue filled: connects hang."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(listener.getsockname())
        fillers.append(s)
    time.sleep(0.1)
    yield "http://127.0.0.1:%d/" % listener.getsockname()[1]
    for s in fillers:
        s.close()
    listener.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the libcurl underneath ---------------------------------------------------


def test00_the_transport_runs_on_the_libcurl_linked_into_the_modules():
    # libcurl 8.14.1 or newer, linked in with its symbols hidden: the modules need no
    # libcurl.so and export none of curl's functions, so no other libcurl in the process
    # stands in for it, and the version is the one the transport runs on.
    import ravu_core
    import ravu_inference

    assert tuple(int(n) for n in http.LIBCURL_VERSION.split(".")[:3]) >= (8, 14, 1), http.LIBCURL_VERSION
    for module in (ravu_core, ravu_inference):
        elf = subprocess.run(["readelf", "-dW", "--dyn-syms", module.__spec__.origin],
                             capture_output=True, text=True, check=True).stdout
        needed = [line for line in elf.splitlines() if "(NEEDED)" in line]
        assert needed and not [line for line in needed if "libcurl" in line], needed
        assert not re.findall(r"\b[Cc]url_\w+", elf), module.__spec__.origin


# --- requests and responses --------------------------------------------------


async def test01_plain_await(client, fake_server):
    fake_server.route("POST", "/v1/x", json={"ok": True}, headers={"X-Trace": "t1"})
    r = await client.request(
        "POST",
        fake_server.url + "/v1/x",
        headers={"Authorization": "Bearer k", "X-Empty": ""},
        params={"a": "1 2", "b": ["x", "y"], "flag": True},
        json_text='{"q": 1}',
    )
    assert (r.status_code, r.reason_phrase, r.http_version) == (200, "OK", "HTTP/1.1")
    assert r.content == b'{"ok": true}' and r.text == '{"ok": true}'
    assert r.headers["x-trace"] == "t1" and not r.is_stream
    assert r.url == fake_server.url + "/v1/x?a=1+2&b=x&b=y&flag=true"
    seen = fake_server.requests[-1]
    assert (seen.method, seen.path, seen.json()) == ("POST", "/v1/x", {"q": 1})
    assert seen.query.getall("b") == ["x", "y"] and seen.query["a"] == "1 2"
    assert seen.headers["content-type"] == "application/json"
    assert seen.headers["authorization"] == "Bearer k" and seen.headers["x-empty"] == ""
    assert "expect" not in seen.headers


async def test02_connections_reused_per_client(client, fake_server):
    fake_server.route("GET", "/r", body="x")
    for _ in range(3):
        await client.request("GET", fake_server.url + "/r")
    async with http.AsyncClient() as other:
        await other.request("GET", fake_server.url + "/r")
    peers = [q.peer for q in fake_server.requests]
    assert peers[0] == peers[1] == peers[2] != peers[3]


@pytest.mark.parametrize(
    "kwargs, content_type, body",
    [
        ({"content": b"\x00\x01raw"}, None, b"\x00\x01raw"),
        ({"content": "text é"}, None, "text é".encode()),
        ({"content": b"x", "headers": {"content-type": "text/plain"}}, "text/plain", b"x"),
        ({"data": {"a": "1 2", "b": ["3", "&"]}}, "application/x-www-form-urlencoded", b"a=1+2&b=3&b=%26"),
        ({"json_text": "[1]"}, "application/json", b"[1]"),
    ],
)
async def test03_request_bodies(client, fake_server, kwargs, content_type, body):
    fake_server.route("PUT", "/b", body="ok")
    r = await client.request("PUT", fake_server.url + "/b", **kwargs)
    seen = fake_server.requests[-1]
    assert r.status_code == 200 and seen.method == "PUT" and seen.body == body
    assert seen.headers.get("content-type") == content_type


async def test04_create_task_and_gather_1000(client, fake_server):
    fake_server.route("GET", "/n", json={"n": 1})
    task = asyncio.create_task(client.request("GET", fake_server.url + "/n"))
    assert (await task).status_code == 200
    responses = await asyncio.gather(
        *(client.request("GET", fake_server.url + "/n", params={"i": i}) for i in range(1000))
    )
    assert [r.status_code for r in responses] == [200] * 1000
    assert all(r.content == b'{"n": 1}' for r in responses)
    assert sorted(int(q.query["i"]) for q in fake_server.requests[1:]) == list(range(1000))


async def test05_multipart_upload(client, fake_server, tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"from disk\n")
    fake_server.route("POST", "/upload", json={})
    with open(path, "rb") as fileobj:
        await client.request(
            "POST",
            fake_server.url + "/upload",
            data={"purpose": "fine-tune", "tags": ["a", "b"]},
            files=[
                ("raw", b"\x00bytes"),
                ("typed", ("a.json", b'{"k": 1}', "application/json")),
                ("disk", ("notes.txt", path)),
                ("obj", ("obj.bin", fileobj)),
            ],
        )
    seen = fake_server.requests[-1]
    assert seen.headers["content-type"].startswith("multipart/form-data; boundary=")
    parts = [(p.name, p.filename, p.content_type, p.data) for p in seen.parts]
    assert parts == [
        ("purpose", None, "", b"fine-tune"),
        ("tags", None, "", b"a"),
        ("tags", None, "", b"b"),
        ("raw", "upload", "application/octet-stream", b"\x00bytes"),
        ("typed", "a.json", "application/json", b'{"k": 1}'),
        ("disk", "notes.txt", "application/octet-stream", b"from disk\n"),
        ("obj", "obj.bin", "application/octet-stream", b"from disk\n"),
    ]


async def test06_headers_case_insensitive_with_repeats(client, fake_server):
    fake_server.route(
        "GET",
        "/h",
        body="",
        headers=[("Set-Cookie", "a=1"), ("X-One", "v"), ("set-cookie", "b=2"), ("X-Url", "http://h:1/p?a=b:c")],
    )
    r = await client.request("GET", fake_server.url + "/h")
    h = r.headers
    assert h["x-url"] == "http://h:1/p?a=b:c"  # only the first colon ends the name
    assert h.get_list("SET-COOKIE") == ["a=1", "b=2"] and h.get("set-cookie") == "a=1, b=2"
    assert h["x-one"] == h.get("X-ONE") == "v" and "X-One" in h and "x-two" not in h
    assert h.get("x-two") is None and h.get("x-two", "d") == "d"
    assert [(k.lower(), v) for k, v in h.items() if "cookie" in k.lower()] == [
        ("set-cookie", "a=1"),
        ("set-cookie", "b=2"),
    ]
    assert "set-cookie" in list(h) and len(h) == len(h.keys())
    with pytest.raises(KeyError):
        h["x-two"]
    assert "a=1" not in repr(h)  # values (cookies, tokens) never shown


@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize(
    "client_follows, request_follows, final",
    [(False, None, 302), (False, True, 200), (True, None, 200), (True, False, 302)],
)
async def test07_redirects(fake_server, stream, client_follows, request_follows, final):
    fake_server.route("POST", "/a", status=302, headers={"Location": "/b"}, body="moved")
    fake_server.route("GET", "/b", body="landed")
    async with http.AsyncClient(follow_redirects=client_follows) as c:
        r = await c.request(
            "POST", fake_server.url + "/a", content=b"x", follow_redirects=request_follows, stream=stream
        )
        body = await r.aread() if stream else r.content
    assert r.status_code == final
    if final == 200:
        assert body == b"landed" and r.url.endswith("/b")
        assert [q.method for q in fake_server.requests] == ["POST", "GET"]
    else:
        assert body == b"moved" and r.headers["location"] == "/b"


async def test08_streamed_bytes_lines_and_events(client, fake_server):
    fake_server.route("GET", "/bytes", chunks=[b"ab", b"cd", b"ef"], pause=0.02)
    fake_server.route("GET", "/lines", chunks=[b"one\r", b"\ntwo\nthr", b"ee"], pause=0.02)
    fake_server.route(
        "GET",
        "/sse",
        sse=[": comment", {"event": "delta", "data": "a\nb", "id": "1"}, {"data": {"k": 1}}, "data: [DONE]"],
        pause=0.02,
    )
    fake_server.route("GET", "/jsonl", jsonl=[{"a": 1}, [2]], pause=0.02)
    r = await client.request("GET", fake_server.url + "/bytes", stream=True)
    assert r.is_stream and r.status_code == 200
    assert b"".join([c async for c in r.aiter_bytes()]) == b"abcdef"
    r = await client.request("GET", fake_server.url + "/lines", stream=True)
    assert [line async for line in r.aiter_lines()] == ["one", "two", "three"]
    r = await client.request("GET", fake_server.url + "/sse", stream=True)
    events = [(e.event, e.data, e.id) async for e in r.aiter_sse()]
    assert events == [("delta", "a\nb", "1"), ("message", '{"k": 1}', "1"), ("message", "[DONE]", "1")]
    r = await client.request("GET", fake_server.url + "/jsonl", stream=True)
    assert [line async for line in r.aiter_lines()] == ['{"a": 1}', "[2]"]
    r = await client.request("GET", fake_server.url + "/bytes", stream=True)
    with pytest.raises(RuntimeError, match="not read yet"):
        r.content
    assert await r.aread() == b"abcdef" and r.content == b"abcdef"
    # A response read whole iterates the same way.
    r = await client.request("GET", fake_server.url + "/sse")
    assert [e.data async for e in r.aiter_sse()][-1] == "[DONE]"


# --- back-pressure, cancellation, leaks --------------------------------------


async def test09_back_pressure_stalls_the_server(client, fake_server):
    size = 64 << 20
    answer = fake_server.route("GET", "/big", chunks=[b"x" * (64 << 10)] * (size // (64 << 10)))
    r = await client.request("GET", fake_server.url + "/big", stream=True)
    chunks = r.aiter_bytes()
    received = len(await chunks.__anext__())
    await asyncio.sleep(0.5)
    # Only socket buffers and the client's small queue hold data: the server waits.
    assert answer.sent < size // 2
    async for chunk in chunks:
        received += len(chunk)
    assert received == size and answer.sent == size


async def test10_wait_for_times_out_mid_stream(client, fake_server):
    before = watched_fds()
    fake_server.route("GET", "/sse", sse=[{"data": str(i)} for i in range(200)], pause=0.05)
    got = []

    async def consume():
        r = await client.request("GET", fake_server.url + "/sse", stream=True)
        async for e in r.aiter_sse():
            got.append(e.data)

    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(consume(), 0.5)
    assert 0 < len(got) < 200
    await eventually(lambda: fake_server.requests and fake_server.requests[-1].disconnected)
    await eventually(lambda: watched_fds() <= before)


async def test11_cancel_while_connecting(client, silent_listener):
    before = watched_fds()
    task = asyncio.create_task(client.request("GET", silent_listener))
    await asyncio.sleep(0.2)
    assert watched_fds() - before  # curl's socket is being watched
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await eventually(lambda: watched_fds() <= before)


async def test12_cancel_before_headers_closes_the_connection(client, fake_server):
    fake_server.route("GET", "/slow", body="late", delay=0.5)
    task = asyncio.create_task(client.request("GET", fake_server.url + "/slow"))
    await eventually(lambda: fake_server.requests)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await eventually(lambda: fake_server.requests[-1].disconnected)


async def test13_response_aclose_stops_the_stream(client, fake_server):
    fake_server.route("GET", "/sse", sse=[{"data": str(i)} for i in range(100)], pause=0.05)
    r = await client.request("GET", fake_server.url + "/sse", stream=True)
    it = r.aiter_sse()
    assert (await it.__anext__()).data == "0"
    await r.aclose()
    await eventually(lambda: fake_server.requests[-1].disconnected)
    with pytest.raises(http.TransportError):
        async for _ in it:
            pass


# --- failures ------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, bases",
    [
        ("ConnectTimeout", ["TimeoutException", "TransportError", "HTTPError"]),
        ("ReadTimeout", ["TimeoutException"]),
        ("WriteTimeout", ["TimeoutException"]),
        ("PoolTimeout", ["TimeoutException"]),
        ("NameResolutionError", ["ConnectError", "NetworkError", "TransportError"]),
        ("TLSError", ["ConnectError", "NetworkError"]),
        ("ForbiddenAddressError", ["ConnectError", "NetworkError"]),
        ("ReadError", ["NetworkError"]),
        ("WriteError", ["NetworkError"]),
        ("RemoteProtocolError", ["TransportError"]),
        ("ProxyError", ["TransportError"]),
        ("ResponseTooLargeError", ["TransportError"]),
        ("HTTPStatusError", ["HTTPError"]),
    ],
)
def test14_exception_classes(cls, bases):
    for base in bases:
        assert issubclass(getattr(http, cls), getattr(http, base))
    assert getattr(http, cls).__module__ == "ravu_inference._http"
    assert not issubclass(http.HTTPStatusError, http.TransportError)


async def test15_connect_timeout(client, silent_listener):
    with pytest.raises(http.ConnectTimeout):
        await client.request("GET", silent_listener, connect_timeout=0.3)


@pytest.mark.parametrize(
    "route, kwargs",
    [
        ({"body": "late", "delay": 3}, {"read_timeout": 0.3}),  # no headers in time
        ({"body": "late", "delay": 3}, {"timeout": 0.3}),  # the whole exchange
        ({"body": "late", "delay": 3}, {"timeout": 0.3, "content": b"{}"}),  # body sent, no answer
        ({"body": "late", "delay": 3}, {"read_timeout": 0.3, "content": b"{}"}),
        ({"chunks": [b"a", b"b"], "pause": 3}, {"read_timeout": 0.3}),  # silence mid-body
    ],
)
async def test16_read_timeout(client, fake_server, route, kwargs):
    fake_server.route("POST", "/slow", **route)
    with pytest.raises(http.ReadTimeout, match=r"\(POST http://127\.0\.0\.1:\d+/slow\)"):
        await client.request("POST", fake_server.url + "/slow", **kwargs)


async def test17_read_timeout_mid_stream_after_buffered_events(client, fake_server):
    fake_server.route("GET", "/sse", sse=["data: 1", "data: 2"], pause=3)
    r = await client.request("GET", fake_server.url + "/sse", stream=True, read_timeout=0.3)
    it = r.aiter_sse()
    await asyncio.sleep(0.6)  # the timeout fires meanwhile: buffered events still come first
    assert (await it.__anext__()).data == "1"
    with pytest.raises(http.ReadTimeout):
        await it.__anext__()


async def test18_write_timeout(client):
    # A server that accepts and never reads: the upload stalls once buffers fill.
    stop = asyncio.Event()

    async def never_read(reader, writer):
        await stop.wait()
        writer.close()

    server = await asyncio.start_server(never_read, "127.0.0.1", 0)
    url = "http://127.0.0.1:%d/up" % server.sockets[0].getsockname()[1]
    try:
        with pytest.raises(http.WriteTimeout):
            await client.request("POST", url, content=b"x" * (64 << 20), read_timeout=0.5)
    finally:
        stop.set()
        server.close()
        await server.wait_closed()


async def test19_connection_refused_and_dns(client):
    with pytest.raises(http.ConnectError) as refused:
        await client.request("GET", "http://127.0.0.1:%d/" % free_port())
    assert type(refused.value) is http.ConnectError
    with pytest.raises(http.NameResolutionError):
        await client.request("GET", "http://name.invalid/")


@pytest.mark.parametrize("stream", [False, True])
async def test20_connection_closed_mid_body(client, fake_server, stream):
    fake_server.route("GET", "/cut", body=b"x" * 1000, close_after=100)
    with pytest.raises(http.RemoteProtocolError):
        r = await client.request("GET", fake_server.url + "/cut", stream=stream)
        await r.aread()


@pytest.fixture
async def raw_server():
    """Serves canned bytes to every connection, for answers aiohttp would not send."""
    answers = []

    async def answer(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(answers[0])
            await writer.drain()
        finally:
            writer.close()
            await writer.wait_closed()

    server = await asyncio.start_server(answer, "127.0.0.1", 0)
    url = "http://127.0.0.1:%d/" % server.sockets[0].getsockname()[1]
    yield url, answers
    server.close()
    await server.wait_closed()


async def test21_raw_answers(client, raw_server):
    url, answers = raw_server
    answers.append(b"HTTP/1.1 200 OK\r\nX-Name: caf\xe9\r\nX-Utf8: caf\xc3\xa9\r\nContent-Length: 2\r\n\r\nok")
    r = await client.request("GET", url)
    assert (r.headers["x-name"], r.headers["x-utf8"], r.text) == ("café", "café", "ok")
    answers[0] = b"NOT HTTP AT ALL\r\n\r\n"
    with pytest.raises(http.RemoteProtocolError):
        await client.request("GET", url)


async def test22_proxy_from_environment_refuses(client, raw_server, monkeypatch):
    url, answers = raw_server
    answers.append(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
    monkeypatch.setenv("https_proxy", url)
    monkeypatch.delenv("no_proxy", raising=False)
    monkeypatch.delenv("NO_PROXY", raising=False)
    with pytest.raises(http.ProxyError, match=r"\(GET https://upstream\.invalid/v1\)"):
        await client.request("GET", "https://upstream.invalid/v1?key=s3cret")


async def test23_tls_failure_and_unverified(self_signed):
    from aiohttp import web

    app = web.Application()
    async def secure(request):
        return web.Response(text="secure")

    app.router.add_get("/", secure)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(*self_signed)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    url = "https://127.0.0.1:%d/" % site._server.sockets[0].getsockname()[1]
    try:
        async with http.AsyncClient() as c:
            with pytest.raises(http.TLSError):
                await c.request("GET", url)
        async with http.AsyncClient(verify=False) as c:
            assert (await c.request("GET", url)).text == "secure"
    finally:
        await runner.cleanup()


async def test24_messages_redact_urls_and_headers(client, fake_server):
    secret_url = "http://user:pa55@127.0.0.1:%d/v1/x?key=s3cret#frag" % free_port()
    with pytest.raises(http.ConnectError) as e:
        await client.request("POST", secret_url, headers={"Authorization": "Bearer sk-hidden"})
    message = str(e.value)
    assert "(POST http://127.0.0.1:" in message and "/v1/x)" in message
    for secret in ("user", "pa55", "s3cret", "frag", "sk-hidden"):
        assert secret not in message
    fake_server.route("GET", "/missing", status=404, body="nope")
    r = await client.request("GET", fake_server.url + "/missing?token=s3cret")
    with pytest.raises(http.HTTPStatusError) as e:
        r.raise_for_status()
    assert e.value.response is r and e.value.status_code == 404
    assert str(e.value) == "Client error 404 Not Found for GET %s/missing" % fake_server.url


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"url": "ftp://127.0.0.1/x"}, ValueError),
        ({"url": "http://"}, ValueError),
        ({"method": "GE T"}, ValueError),
        ({"headers": {"X-A": "a\r\nInjected: 1"}}, ValueError),
        ({"content": b"a", "json_text": "1"}, ValueError),
        ({"content": b"a", "files": {"f": b"x"}}, ValueError),
        ({"timeout": -1}, ValueError),
        ({"headers": {"X-A": 1}}, TypeError),
        ({"files": {"f": ("a.txt", Path("/nonexistent/a.txt"))}}, ValueError),
    ],
)
async def test25_bad_input(client, kwargs, error):
    kwargs = {"method": "GET", "url": "http://127.0.0.1:1/", **kwargs}
    with pytest.raises(error):
        await client.request(kwargs.pop("method"), kwargs.pop("url"), **kwargs)


async def test26_closed_client(fake_server):
    fake_server.route("GET", "/", body="x")
    async with http.AsyncClient() as c:
        assert (await c.request("GET", fake_server.url + "/")).status_code == 200
    assert c.is_closed
    with pytest.raises(RuntimeError, match="closed"):
        await c.request("GET", fake_server.url + "/")


async def test27_unawaited_request_is_cancelled(client, fake_server):
    fake_server.route("GET", "/slow", body="x", delay=0.5)
    pending = client.request("GET", fake_server.url + "/slow")
    await eventually(lambda: fake_server.requests)
    del pending
    await eventually(lambda: fake_server.requests[-1].disconnected)


async def test28_close_fails_transfers_in_flight(fake_server):
    fake_server.route("GET", "/slow", body="x", delay=5)
    c = http.AsyncClient()
    task = asyncio.create_task(c.request("GET", fake_server.url + "/slow"))
    await eventually(lambda: fake_server.requests)
    await c.aclose()
    (error,) = await asyncio.gather(task, return_exceptions=True)
    assert isinstance(error, http.TransportError) and "client was closed" in str(error)


# --- blocking client -------------------------------------------------------------


def test29_one_loop_at_a_time(threaded_server):
    threaded_server.route("GET", "/", body="x")
    first, second = asyncio.new_event_loop(), asyncio.new_event_loop()
    c = http.AsyncClient()
    try:
        assert first.run_until_complete(c.request("GET", threaded_server.url + "/")).status_code == 200
        with pytest.raises(RuntimeError, match="another event loop"):
            second.run_until_complete(c.request("GET", threaded_server.url + "/"))
        first.close()  # once its loop is gone, the client moves on
        assert second.run_until_complete(c.request("GET", threaded_server.url + "/")).status_code == 200
        second.run_until_complete(c.aclose())
    finally:
        first.close()
        second.close()


def test30_blocking_client(threaded_server):
    threaded_server.route("POST", "/v1/x", json={"ok": 1}, delay=0.3)
    ticks = []
    ticker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(10)])
    with http.Client() as c:
        ticker.start()
        r = c.request("POST", threaded_server.url + "/v1/x", json_text="{}", params={"a": "b"})
        ticker.join()
        assert r.status_code == 200 and r.content == b'{"ok": 1}'
        assert len(ticks) == 10  # other threads ran while it waited
        seen = threaded_server.requests[-1]
        assert seen.query["a"] == "b" and seen.json() == {}
        with pytest.raises(ValueError, match="whole bodies"):
            c.request("GET", threaded_server.url + "/", stream=True)
    with pytest.raises(RuntimeError, match="closed"):
        c.request("GET", threaded_server.url + "/")


def test30_blocking_client_requests_carry_nothing_of_earlier_ones(threaded_server):
    # Each thread's requests go out with their own method, headers, body and timeouts,
    # whatever ran on the client before.
    threaded_server.route("POST", "/p", body="posted")
    threaded_server.route("GET", "/g", body="got", delay=0.2)
    errors = []

    def run(c, k):
        try:
            for _ in range(3):
                r = c.request("POST", threaded_server.url + "/p", json_text='{"k": %d}' % k,
                              headers={"X-Only-Post": "1"}, timeout=0.1, params={"k": k})
                assert r.content == b"posted"
                assert c.request("GET", threaded_server.url + "/g").content == b"got"  # slower than 0.1 s
        except Exception as e:  # reported by the main thread
            errors.append(e)

    with http.Client() as c:
        threads = [threading.Thread(target=run, args=(c, k)) for k in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors
    gets = [r for r in threaded_server.requests if r.path == "/g"]
    posts = [r for r in threaded_server.requests if r.path == "/p"]
    assert len(gets) == len(posts) == 9
    assert all(r.body == b"" and "X-Only-Post" not in r.headers and not r.query for r in gets)
    assert all(r.json() == {"k": int(r.query["k"])} for r in posts)


def test31_blocking_client_failures(threaded_server):
    threaded_server.route("GET", "/slow", body="x", delay=3)
    with http.Client() as c:
        with pytest.raises(http.ReadTimeout):
            c.request("GET", threaded_server.url + "/slow", read_timeout=0.3)
        with pytest.raises(http.ConnectError):
            c.request("GET", "http://127.0.0.1:%d/" % free_port())


# --- lifetime: clients closed, dropped or outliving their loop -----------------


@pytest.mark.parametrize("how", ["aclose", "drop"])
async def test32_client_closed_or_dropped_with_requests_in_flight(fake_server, how):
    # The loop still holds done-callbacks of the client's futures when it goes.
    fake_server.route("GET", "/slow", body="x", delay=5)
    fake_server.route("GET", "/sse", chunks=[b"", b"data: late\n\n"], pause=5)
    c = http.AsyncClient()
    pending = asyncio.create_task(c.request("GET", fake_server.url + "/slow"))
    r = await c.request("GET", fake_server.url + "/sse", stream=True)
    waiting = asyncio.ensure_future(r.aiter_sse().__anext__())
    await eventually(lambda: len(fake_server.requests) == 2)
    if how == "aclose":
        await c.aclose()
    else:
        del c
        gc.collect()
    for task in (pending, waiting):
        (error,) = await asyncio.gather(task, return_exceptions=True)
        assert isinstance(error, http.TransportError) and "client was closed" in str(error)
    for _ in range(5):
        await asyncio.sleep(0)  # the loop runs what it had scheduled for the client
    await eventually(lambda: all(q.disconnected for q in fake_server.requests))


@pytest.mark.parametrize("how", ["aclose", "drop"])
def test33_client_outlives_its_loop_with_requests_in_flight(threaded_server, how):
    threaded_server.route("GET", "/slow", body="x", delay=5)
    loop = asyncio.new_event_loop()
    c = http.AsyncClient()

    async def start():
        tasks = [asyncio.ensure_future(c.request("GET", threaded_server.url + "/slow")) for _ in range(2)]
        while len(threaded_server.requests) < 2:
            await asyncio.sleep(0.01)
        return tasks

    tasks = loop.run_until_complete(start())
    loop.close()
    if how == "aclose":
        c.aclose().close()
    else:
        del c
        gc.collect()
    assert not any(t.done() for t in tasks)  # their loop is gone: nothing resolves them
    for t in tasks:
        t._log_destroy_pending = False


def test34_code_run_by_loop_calls_may_drop_streamed_responses(threaded_server):
    # Any Python code the transport runs (a finalizer, a GC pass) may drop the last
    # reference to a streamed response whose transfer is still in flight; this loop
    # does it in every call the transport makes.
    threaded_server.route("GET", "/sse", sse=[{"data": str(i)} for i in range(3)])
    threaded_server.route("GET", "/n", body="x")
    held = []

    class DroppingLoop(asyncio.SelectorEventLoop):
        pass

    for name in ("add_reader", "remove_reader", "add_writer", "remove_writer", "call_soon", "call_later"):
        def dropping(self, *args, _name=name, **kwargs):
            held.clear()
            return getattr(asyncio.SelectorEventLoop, _name)(self, *args, **kwargs)

        setattr(DroppingLoop, name, dropping)

    async def main():
        async with http.AsyncClient() as c:
            for _ in range(20):
                r = await c.request("GET", threaded_server.url + "/sse", stream=True)
                held.append(r)
                del r
                await asyncio.sleep(0.02)  # the rest of its body arrives
                responses = await asyncio.gather(*(c.request("GET", threaded_server.url + "/n") for _ in range(3)))
                assert [r.content for r in responses] == [b"x"] * 3

    loop = DroppingLoop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


async def test35_cycles_through_a_waiting_stream_are_collected(fake_server):
    class Sentinel:
        pass

    fake_server.route("GET", "/sse", chunks=[b"", b"data: late\n\n"], pause=30)
    alive = []
    for _ in range(3):
        c = http.AsyncClient()
        r = await c.request("GET", fake_server.url + "/sse", stream=True)
        it = r.aiter_sse()
        waiter = it.__anext__()  # held by the client's transfer until an event comes
        sentinel = Sentinel()
        waiter.add_done_callback(lambda f, keep=(c, r, it, sentinel): None)  # holding them back
        alive.append(weakref.ref(sentinel))
        del c, r, it, waiter, sentinel
    gc.collect()
    assert [ref() for ref in alive] == [None] * 3


@pytest.mark.parametrize("target", ["http://127.0.0.1:{port}/x", "http://localhost:{port}/x"])
async def test36_peer_policy_judges_the_address_connected_to(fake_server, answerless_port, target):
    url = target.format(port=answerless_port)
    fake_server.route("GET", "/hop", status=302, headers={"Location": url})
    refused = r"^Refused to connect to (127\.0\.0\.1|::1): not a public address \(GET http://"
    allowed = [f"127.0.0.1:{fake_server.port}"]
    async with http.AsyncClient(public_only=True, allowed_peers=allowed, follow_redirects=True,
                                timeout=10) as c:
        assert (await c.request("GET", fake_server.url + "/hop", follow_redirects=False)).status_code == 302
        for start in (url, fake_server.url + "/hop"):  # the name itself, or a redirect to it
            with pytest.raises(http.ForbiddenAddressError, match=refused):
                await c.request("GET", start)
    async with http.AsyncClient(public_only=True) as c:
        with pytest.raises(http.ForbiddenAddressError, match=refused):
            await c.request("GET", fake_server.url + "/hop")
    assert [r.path for r in fake_server.requests] == ["/hop", "/hop"]  # nothing sent when refused


async def test37_idle_connections_stay_watched_until_closed(fake_server, raw_server):
    fake_server.route("GET", "/n", body=b"x")
    before = watched_fds()
    c = http.AsyncClient()
    await c.request("GET", fake_server.url + "/n")
    idle = watched_fds()  # the pooled connection keeps its read watch (the server's side is here too)
    assert len(idle - before) == 2
    for _ in range(3):
        await c.request("GET", fake_server.url + "/n")
        assert watched_fds() == idle
    assert len({r.peer for r in fake_server.requests}) == 1
    # The server closes an idle connection: its watch goes (it would report readable
    # forever), and the next request connects anew.
    url, answers = raw_server
    answers.append(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    for _ in range(2):
        assert (await c.request("GET", url)).content == b"ok"
        await eventually(lambda: watched_fds() == idle)
    await c.aclose()
    await eventually(lambda: watched_fds() <= before)


# --- futures the transport resolves ---------------------------------------------------


async def test38_a_task_awaiting_an_event_is_woken_without_a_loop_round_trip(client, fake_server):
    fake_server.route("GET", "/sse", sse=[{"data": str(i)} for i in range(20)], pause=0.01)
    loop = asyncio.get_running_loop()
    wakeups = []
    call_soon = loop.call_soon

    def counting_call_soon(callback, *args, **kwargs):
        wakeups.append(getattr(callback, "__self__", None))
        return call_soon(callback, *args, **kwargs)

    async def consume():
        r = await client.request("GET", fake_server.url + "/sse", stream=True)
        return [e.data async for e in r.aiter_sse()]

    loop.call_soon = counting_call_soon
    try:
        task = asyncio.create_task(consume())
        assert await task == [str(i) for i in range(20)]
    finally:
        del loop.call_soon
    assert wakeups.count(task) <= 2  # its start (and its end), not one per event


@pytest.mark.parametrize("how", ["event", "remove first", "remove second", "cancel"])
async def test39_callbacks_of_a_waiting_item_run_in_order_and_in_their_contexts(client, fake_server, how):
    answer = fake_server.route("GET", "/sse", chunks=[b"", b"data: x\n\n"], pause=0.2)
    var = contextvars.ContextVar("var")
    r = await client.request("GET", fake_server.url + "/sse", stream=True)
    f = r.aiter_sse().__anext__()
    assert isinstance(f, asyncio.Future) and not f.done()
    seen = []

    def callback(name):
        return lambda fut: seen.append((name, var.get(None), "cancelled" if fut.cancelled() else fut.result().data))

    first, second = callback("first"), callback("second")
    var.set("a")
    f.add_done_callback(first)  # runs in a copy of this context
    other = contextvars.copy_context()
    other.run(var.set, "b")
    f.add_done_callback(second, context=other)
    var.set("c")
    expected = [("first", "a", "x"), ("second", "b", "x")]
    if how.startswith("remove"):
        assert f.remove_done_callback(first if how == "remove first" else second) == 1
        expected.pop(0 if how == "remove first" else 1)
    if how == "cancel":
        assert f.cancel()
        expected = [("first", "a", "cancelled"), ("second", "b", "cancelled")]
        await eventually(lambda: fake_server.requests and fake_server.requests[-1].disconnected)
        assert answer.sent == 0
    else:
        assert (await asyncio.wait_for(f, 5)).data == "x"
    await asyncio.sleep(0)
    assert seen == expected


def test40_an_interrupt_in_a_woken_task_stops_the_loop(threaded_server):
    threaded_server.route("GET", "/sse", sse=[{"data": str(i)} for i in range(3)])
    got, consumers = [], []

    async def consume(c):
        r = await c.request("GET", threaded_server.url + "/sse", stream=True)
        async for e in r.aiter_sse():
            got.append(e.data)
            raise KeyboardInterrupt

    async def main():
        async with http.AsyncClient() as c:
            consumers.append(asyncio.create_task(consume(c)))  # not awaited: the loop itself must stop
            await asyncio.sleep(10)

    loop = asyncio.new_event_loop()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(main())
        assert got == ["0"] and time.monotonic() - started < 5
    finally:  # what asyncio.run does after an interrupt
        pending = asyncio.all_tasks(loop)
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()
    assert isinstance(consumers[0].exception(), KeyboardInterrupt)


async def test41_a_woken_task_may_close_the_client_of_other_waiting_streams(fake_server):
    fake_server.route("GET", "/sse", sse=[{"data": str(i)} for i in range(50)], pause=0.005)
    c = http.AsyncClient()
    responses = [await c.request("GET", fake_server.url + "/sse", stream=True) for _ in range(6)]

    got = []

    async def consume(r, closes):
        async for e in r.aiter_sse():
            if closes:
                got.append(e.data)
                if len(got) == 3:
                    await c.aclose()

    results = await asyncio.wait_for(
        asyncio.gather(*(consume(r, i == 0) for i, r in enumerate(responses)), return_exceptions=True), 10)
    assert got == ["0", "1", "2"]
    for result in results:  # every stream ends, the closing one too
        assert isinstance(result, http.TransportError) and "The client was closed" in str(result), result


@pytest.mark.parametrize("aiter", ["aiter_sse", "aiter_bytes"])
async def test41_closing_the_client_drops_what_its_streams_have_not_handed_out(fake_server, aiter):
    # Three events arrive in one chunk; the stream stays open. Once the client is closed,
    # neither the events decoded nor bytes received before it are handed out.
    fake_server.route("GET", "/sse", chunks=[b"data: 0\n\ndata: 1\n\ndata: 2\n\n", b"data: 3\n\n"], pause=2)
    c = http.AsyncClient()
    r = await c.request("GET", fake_server.url + "/sse", stream=True)
    it = getattr(r, aiter)()
    first = await asyncio.wait_for(it.__anext__(), 5)
    assert getattr(first, "data", first)[:1] in ("0", b"d")
    await asyncio.sleep(0.05)  # what else is on the way is in by now
    await c.aclose()
    with pytest.raises(http.TransportError, match="The client was closed"):
        await asyncio.wait_for(it.__anext__(), 5)
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


@pytest.mark.parametrize("selector", ["SelectSelector", "PollSelector"])
def test42_loops_on_other_selectors(threaded_server, selector):
    # The transport's sockets are watched through one descriptor the loop polls, whatever
    # its selector.
    threaded_server.route("GET", "/sse", sse=[{"data": str(i)} for i in range(3)])
    threaded_server.route("GET", "/n", body="x")

    async def main():
        async with http.AsyncClient() as c:
            responses = await asyncio.gather(*(c.request("GET", threaded_server.url + "/n") for _ in range(3)))
            r = await c.request("GET", threaded_server.url + "/sse", stream=True)
            return [r.content for r in responses], [e.data async for e in r.aiter_sse()]

    loop = asyncio.SelectorEventLoop(getattr(selectors, selector)())
    try:
        assert loop.run_until_complete(main()) == ([b"x"] * 3, ["0", "1", "2"])
    finally:
        loop.close()


async def test43_thousands_of_paced_streams_on_one_client_all_finish(client, fake_server):
    # Many connections become writable and readable in one pass of the loop, so a
    # socket's reported readiness is often older than what curl now wants of it.
    events = [{"data": str(i)} for i in range(20)]
    fake_server.route("GET", "/sse", sse=events, pause=0.01)

    async def one():
        r = await client.request("GET", fake_server.url + "/sse", stream=True)
        return [e.data async for e in r.aiter_sse()]

    tasks = [asyncio.create_task(one()) for _ in range(2000)]
    done, stuck = await asyncio.wait(tasks, timeout=60)
    for t in stuck:
        t.cancel()
    assert not stuck, f"{len(stuck)} of {len(tasks)} streams never finished"
    assert all(t.result() == [str(i) for i in range(20)] for t in done)


MiB = 1 << 20
PIECE = b"x" * MiB


# Each body goes on well past its bound (more than the sockets' buffers hold), so that the
# server sees the transfer stop. The error says what the client refused and its limit,
# and carries both for the error classification.
LINE, EVENT, BODY = "A line of the streamed reply", "An event of the streamed reply", "The reply's body"


@pytest.mark.parametrize("read, chunks, what, limit", [
    ("sse", [b"data: "] + [PIECE] * 40 + [b"\n\n"], LINE, 16 * MiB),
    ("sse", [b"data: " + PIECE + b"\n"] * 40 + [b"\n"], EVENT, 16 * MiB),
    ("lines", [b"[1]\n"] + [PIECE] * 40, LINE, 16 * MiB),
    ("aread", [PIECE] * 280, BODY, 256 * MiB),
    ("whole", [PIECE] * 280, BODY, 256 * MiB),
], ids=["sse-line", "sse-event", "line-unended", "aread", "not-streamed"])
async def test_bodies_are_bounded(client, fake_server, read, chunks, what, limit):
    fake_server.route("GET", "/big", chunks=chunks)
    got = []
    refusal = f"{what} passed the client's limit of {limit // MiB} MiB"
    with pytest.raises(http.ResponseTooLargeError, match=rf"^{refusal} \(GET http://127.0.0.1:\d+/big\)$") as raised:
        if read == "whole":
            await client.request("GET", fake_server.url + "/big")
        r = await client.request("GET", fake_server.url + "/big", stream=True)
        if read == "aread":
            await r.aread()
        else:
            async for item in r.aiter_sse() if read == "sse" else r.aiter_lines():
                got.append(item)
    assert (raised.value.client_refusal, raised.value.limit) == (refusal, limit)
    assert got == (["[1]"] if read == "lines" else [])
    # The transfer stopped at the bound: the server could not send the rest.
    await eventually(lambda: fake_server.requests[-1].disconnected)


@pytest.mark.parametrize("http2", [True, False])
async def test44_streams_larger_than_the_receive_buffer_arrive_whole(fake_server, http2):
    # A cleartext stream is read through a small receive buffer whatever the client's
    # HTTP/2 setting: events and chunks many times its size come through intact, at once
    # and in pieces.
    big = "x" * 40_000
    events = [{"data": big}, {"data": "small"}, {"data": "y" * 3_000 + "\nz" * 2_000}]
    fake_server.route("GET", "/sse", sse=events, pause=0.005)
    fake_server.route("GET", "/bulk", chunks=[bytes([i % 256]) * 50_000 for i in range(8)])
    client = http.AsyncClient(http2=http2)
    try:
        r = await client.request("GET", fake_server.url + "/sse", stream=True)
        assert [e.data async for e in r.aiter_sse()] == [big, "small", "y" * 3_000 + "\nz" * 2_000]
        r = await client.request("GET", fake_server.url + "/bulk", stream=True)
        assert b"".join([c async for c in r.aiter_bytes()]) == b"".join(bytes([i % 256]) * 50_000 for i in range(8))
        assert r.http_version == "HTTP/1.1"
    finally:
        await client.aclose()


@pytest.mark.parametrize("stream", [True, False])
@pytest.mark.parametrize("status", [307, 308])
async def test45_a_followed_307_or_308_sends_the_body_and_headers_again(fake_server, status, stream):
    # A streamed request lets go of its body and headers once its answer's headers are in:
    # never before a redirect that sends them again, nor for the next request on the
    # connection.
    fake_server.route("POST", "/a", status=status, headers={"Location": "/b"}, body="moved")
    fake_server.route("POST", "/b", sse=[{"data": "one"}, {"data": "two"}], pause=0.01)
    async with http.AsyncClient(follow_redirects=True) as c:
        for body, key in ((b'{"q": 1}', "k1"), (b'{"q": 22}', "k2")):
            r = await c.request("POST", fake_server.url + "/a", content=body, headers={"X-Key": key},
                                stream=stream)
            events = [e.data async for e in r.aiter_sse()] if stream else r.text
            assert r.status_code == 200 and r.url.endswith("/b")
            assert events == ["one", "two"] if stream else events == "data: one\n\ndata: two\n\n"
    assert [(q.method, q.path, q.body, q.headers["x-key"]) for q in fake_server.requests] == [
        ("POST", "/a", b'{"q": 1}', "k1"), ("POST", "/b", b'{"q": 1}', "k1"),
        ("POST", "/a", b'{"q": 22}', "k2"), ("POST", "/b", b'{"q": 22}', "k2")]


@pytest.mark.parametrize("stream", [True, False])
@pytest.mark.parametrize("method, body", [("POST", b"second"), ("GET", b"")])
@pytest.mark.parametrize("cut, error", [("reset", http.ReadError), ("fin", http.RemoteProtocolError)])
async def test46_a_request_cut_on_a_kept_connection_is_sent_once(client, stream, method, body, cut, error):
    # The server reads the next request on a kept connection whole, then resets or closes
    # the connection unanswered: it may have run it, so the request fails as its connection
    # did and is not sent again behind the caller. The next one goes out on a new
    # connection, whole.
    seen = []
    answer = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 9\r\n\r\ndata: 1\n\n"

    async def serve(reader, writer):
        try:
            for n in range(2):
                head = await reader.readuntil(b"\r\n\r\n")
                length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), 0)
                seen.append((n, head.split(b" ")[0].decode(), head.lower().count(b"x-key: k"),
                             await reader.readexactly(length)))
                if n and cut == "reset":
                    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                                               struct.pack("ii", 1, 0))
                    writer.transport.abort()
                if n:
                    break
                writer.write(answer)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    url = "http://127.0.0.1:%d/x" % server.sockets[0].getsockname()[1]
    try:
        for key, fails in (("k1", False), ("k2", True), ("k3", False)):
            request = client.request(method, url, content=body or None, headers={"X-Key": key}, stream=stream)
            if fails:
                with pytest.raises(error, match=r" \(%s http://127\.0\.0\.1:\d+/x\)$" % method):
                    await request
                continue
            r = await request
            assert (await r.aread() if stream else r.content) == b"data: 1\n\n"
    finally:
        server.close()
        await server.wait_closed()
    assert seen == [(0, method, 1, body), (1, method, 1, body), (0, method, 1, body)]
