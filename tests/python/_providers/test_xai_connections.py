"""How our xAI client uses its connections: sequential and concurrent calls on one shared
connection (TLS and cleartext), a server's stream limit, flow control on large replies, a
server that goes away mid-stream, a stream past its deadline, a peer that falls silent
(keepalive pings), GOAWAY with streams the server never processed, the client's own
limits and the breaches of HTTP/2 it finds, and HTTP CONNECT proxies taken from the
environment, with grpcio's choice of variables."""

import asyncio
import base64
import logging
import re

import grpc
import pytest

from fakes import xai_grpc as fx
from fakes.grpc_h2 import RawGrpcServer, grpc_frame, h2_frame
from ravu_inference._providers import xai
from ravu_inference._providers.xai import chat as xchat

PROXY_VARIABLES = ("grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "no_proxy", "NO_PROXY",
                   "no_grpc_proxy", "all_proxy", "ALL_PROXY")


@pytest.fixture(autouse=True)
def no_proxy_settings(monkeypatch):
    """No proxy settings from the machine: every call here goes straight to 127.0.0.1
    unless a test sets a proxy."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
async def serve(self_signed, monkeypatch):
    """Starts FakeXAIs, over TLS with the test CA trusted unless tls=False, and stops them
    after the test."""
    cert, key = self_signed
    monkeypatch.setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", str(cert))
    started = []

    async def start(tls=True, options=()):
        credentials = grpc.ssl_server_credentials([(key.read_bytes(), cert.read_bytes())]) if tls else None
        server = await fx.FakeXAI().start(credentials=credentials, options=options)
        server.tls = tls
        started.append(server)
        return server

    yield start
    for server in started:
        await server.stop()


def client(server, **kw):
    return xai.AsyncClient(api_key="sk-secret", api_host=server.host, use_insecure_channel=not server.tls, **kw)


def pieces(i, n=3):
    return [fx.chunk(f"{i}.{j} ") for j in range(n)]


def whole(i, n=3):
    return "".join(f"{i}.{j} " for j in range(n))


def stream(c, text="hi"):
    return c.chat.create("grok-test", messages=[xchat.user(text)]).stream().__aiter__()


async def streamed(c):
    return "".join([chunk.content async for _, chunk in stream(c)])


async def sample(c):
    return (await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()).content


def big_texts(n=40, size=100_000):
    # Each numbered, so a lost, cut or reordered chunk shows.
    return [f"{i:03d}" + chr(0x61 + i % 26) * (size - 3) for i in range(n)]


def assert_same_texts(got, texts):
    # Compared without printing megabytes when they differ.
    assert [(g[:3], len(g)) for g in got] == [(t[:3], len(t)) for t in texts]
    assert all(g == t for g, t in zip(got, texts))


transports = pytest.mark.parametrize("tls", [True, False], ids=["tls", "cleartext"])


# One connection for every call.

@pytest.mark.parametrize("per_call", [False, True], ids=["one client", "client per call"])
async def test_sequential_tls_streams_use_one_connection(serve, per_call):
    server = await serve()
    server.script("GetCompletionChunk", *[fx.Reply(pieces(i)) for i in range(100)])
    got = []
    async with asyncio.timeout(10):
        if per_call:
            for _ in range(100):
                async with client(server) as c:
                    got.append(await streamed(c))
        else:
            async with client(server) as c:
                for _ in range(100):
                    got.append(await streamed(c))
    assert got == [whole(i) for i in range(100)]
    assert len(server.peers) == 1


async def test_concurrent_tls_streams_arrive_whole_on_at_most_two_connections(serve):
    server = await serve()
    server.script("GetCompletionChunk", *[fx.Reply(pieces(i, 5)) for i in range(100)])
    async with asyncio.timeout(10):
        async with client(server) as c:
            got = await asyncio.gather(*[streamed(c) for _ in range(100)])
    assert sorted(got) == sorted(whole(i, 5) for i in range(100))
    assert len(server.peers) <= 2


async def test_calls_beyond_the_servers_stream_limit_wait_for_a_stream(serve):
    # Five streams at a time on the server: the other calls wait for one on the
    # connection; none fails and none opens a connection of its own. grpcio's server frees
    # a stream's place a little after the client has seen that stream end, so a stream sent
    # into the place at once can come back reset REFUSED_STREAM, never processed.
    server = await serve(options=[("grpc.max_concurrent_streams", 5)])
    server.script("GetCompletionChunk", fx.Reply(pieces("warm", 1)),
                  *[fx.Reply(pieces(i), delay=0.05) for i in range(40)])
    async with asyncio.timeout(10):
        async with client(server) as c:
            assert await streamed(c) == whole("warm", 1)  # the server's settings, its limit among them, have come
            got = await asyncio.gather(*[streamed(c) for _ in range(40)], return_exceptions=True)
    failed = [g for g in got if isinstance(g, BaseException)]
    assert not failed, [(e.code(), e.details()) if isinstance(e, xai.AioRpcError) else e for e in failed[:3]]
    assert sorted(got) == sorted(whole(i) for i in range(40))
    assert len(server.received) == 41
    assert len(server.peers) <= 2


async def test_cleartext_unary_calls_one_after_another_then_together_share_one_connection(serve):
    server = await serve(tls=False)
    server.script("GetCompletion", *[fx.Reply([fx.completion(f"u{i}")]) for i in range(40)])
    async with asyncio.timeout(10):
        async with client(server) as c:
            first = [await sample(c) for _ in range(20)]
            then = await asyncio.gather(*[sample(c) for _ in range(20)])
    assert first == [f"u{i}" for i in range(20)]
    assert sorted(then) == sorted(f"u{i}" for i in range(20, 40))
    assert len(server.peers) == 1


# Flow control.

@transports
async def test_a_large_reply_read_slowly_arrives_whole_and_in_order(serve, tls):
    # 4 MB in 100 KB chunks, far more than a stream's window: the server waits for the
    # reader instead of anything being dropped, and the reader never waits forever.
    server = await serve(tls=tls)
    texts = big_texts()
    server.script("GetCompletionChunk", fx.Reply([fx.chunk(t) for t in texts]))
    got = []
    async with asyncio.timeout(8):
        async with client(server) as c:
            async for _, chunk in stream(c):
                got.append(chunk.content)
                await asyncio.sleep(0.01)
    assert_same_texts(got, texts)


@transports
async def test_a_stream_its_reader_leaves_unread_does_not_hold_up_the_connection(serve, tls):
    # The unread stream fills its own window, not the connection: a call beside it on the
    # same connection is answered, and the stream then goes on where it stopped.
    server = await serve(tls=tls)
    texts = big_texts()
    server.script("GetCompletionChunk", fx.Reply([fx.chunk(t) for t in texts]))
    server.script("GetCompletion", fx.Reply([fx.completion("beside")]))
    async with asyncio.timeout(8):
        async with client(server) as c:
            held = stream(c)
            got = [(await anext(held))[1].content]
            await asyncio.sleep(0.3)  # the server sends all the windows let it
            async with asyncio.timeout(3):
                assert await sample(c) == "beside"
            async for _, chunk in held:
                got.append(chunk.content)
    assert_same_texts(got, texts)
    assert len(server.peers) == 1


# A server that goes away.

@transports
async def test_a_server_that_goes_away_mid_stream_ends_the_stream_unavailable(serve, tls):
    # grpcio's own client gets UNAVAILABLE ("Cancelling all calls") here: the server sends
    # GOAWAY, then the stream's trailers with status 14, then closes the connection.
    server = await serve(tls=tls)
    server.script("GetCompletionChunk", fx.Reply([fx.chunk(f"{i} ") for i in range(200)], delay=0.05))
    async with asyncio.timeout(10):
        async with client(server) as c:
            held = stream(c)
            assert (await anext(held))[1].content == "0 "
            await server.stop()  # no grace: its calls are cancelled and the connection cut
            with pytest.raises(xai.AioRpcError) as e:
                async for _ in held:
                    pass
            # The same client, its server gone: refused at once, not left on the dead connection.
            with pytest.raises(xai.AioRpcError) as again:
                await sample(c)
        assert e.value.code() == xai.StatusCode.UNAVAILABLE
        assert again.value.code() == xai.StatusCode.UNAVAILABLE

        restarted = await serve(tls=tls)
        restarted.script("GetCompletionChunk", fx.Reply(pieces(1)))
        async with client(restarted) as c:
            assert await streamed(c) == whole(1)
    assert len(restarted.peers) == 1


# Deadlines.

@transports
async def test_a_stream_stalled_past_its_deadline_leaves_the_connection_usable(serve, tls):
    server = await serve(tls=tls)
    server.script("GetCompletionChunk", fx.Reply([fx.chunk("a")], hang=30), fx.Reply(pieces(2)))
    loop = asyncio.get_running_loop()
    async with asyncio.timeout(5):
        async with client(server, timeout=0.3) as c:
            seen = []
            began = loop.time()
            with pytest.raises(xai.AioRpcError) as e:
                async for _, chunk in stream(c):
                    seen.append(chunk.content)
            took = loop.time() - began
            assert await streamed(c) == whole(2)
    assert seen == ["a"]
    assert e.value.code() == xai.StatusCode.DEADLINE_EXCEEDED
    assert took < 2
    assert len(server.peers) == 1



async def _no_h2_peer(kind, cert, key):
    """A TLS server on 127.0.0.1 that never becomes an HTTP/2 peer: it offers only
    HTTP/1.1 by ALPN, or accepts the connection and stays silent."""
    import ssl

    async def serve(reader, writer):
        try:
            await reader.read()  # until the client goes
        finally:
            writer.close()

    context = None
    if kind == "http/1.1 only":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.set_alpn_protocols(["http/1.1"])
    return await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context)


@pytest.mark.parametrize("kind, code, details", [
    ("http/1.1 only", xai.StatusCode.UNAVAILABLE, "did not speak HTTP/2"),
    ("silent", xai.StatusCode.DEADLINE_EXCEEDED, "Deadline Exceeded"),
])
async def test_a_peer_that_never_speaks_http2_fails_the_call_and_its_connection(
        self_signed, monkeypatch, kind, code, details):
    cert, key = self_signed
    monkeypatch.setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", str(cert))
    server = await _no_h2_peer(kind, cert, key)
    host = "127.0.0.1:%d" % server.sockets[0].getsockname()[1]
    try:
        async with asyncio.timeout(5):
            async with xai.AsyncClient(api_key="sk-secret", api_host=host, timeout=0.5) as c:
                for _ in range(2):  # the second call finds no connection left behind
                    with pytest.raises(xai.AioRpcError) as e:
                        await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample()
                    assert e.value.code() == code and details in e.value.details()
    finally:
        server.close()



async def test_a_shorter_deadline_started_later_on_the_connection_still_ends_its_call_on_time(serve):
    # Calls share the connection's one timer: a call with less time than those already
    # waiting must move it earlier.
    server = await serve()
    server.script("GetCompletionChunk", *[fx.Reply([fx.chunk("a")], hang=30) for _ in range(2)])
    loop = asyncio.get_running_loop()
    async with asyncio.timeout(5):
        async with client(server, timeout=20) as slow, client(server, timeout=0.3) as quick:
            async def read(c):
                async for _ in stream(c):
                    pass

            waiting = asyncio.create_task(read(slow))
            while not server.received:
                await asyncio.sleep(0.01)
            began = loop.time()
            with pytest.raises(xai.AioRpcError) as e:
                await read(quick)
            assert e.value.code() == xai.StatusCode.DEADLINE_EXCEEDED and loop.time() - began < 2
            assert not waiting.done()
            waiting.cancel()
    assert len(server.peers) == 1


# A peer that falls silent.

class SilencingProxy:
    """A TCP proxy on 127.0.0.1 in front of `port`. `silence()` turns the connections open
    at that moment into a dead path (a NAT that dropped them): both sockets stay open and
    nothing more is forwarded either way. Connections made afterwards pass."""

    def __init__(self, port):
        self.port = port
        self.connections = 0
        self._live: list[dict] = []
        self._writers = []

    async def start(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.host = "127.0.0.1:%d" % self._server.sockets[0].getsockname()[1]
        return self

    def silence(self):
        for state in self._live:
            state["silent"] = True

    async def stop(self):
        self._server.close()
        for writer in self._writers:
            writer.close()
        await self._server.wait_closed()

    async def _serve(self, reader, writer):
        self.connections += 1
        state = {"silent": False}
        self._live.append(state)
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.port)
        self._writers += [writer, up_writer]

        async def pipe(src, dst):
            try:
                while data := await src.read(65536):
                    if not state["silent"]:
                        dst.write(data)
                        await dst.drain()
            except OSError:
                pass

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


@pytest.fixture
async def silencing():
    started = []

    async def start(server):
        proxy = await SilencingProxy(server.port).start()
        started.append(proxy)
        return proxy

    yield start
    for proxy in started:
        await proxy.stop()


# grpcio's server takes pings as often as these tests send them.
PINGS_WELCOME = [("grpc.http2.min_ping_interval_without_data_ms", 10), ("grpc.http2.max_ping_strikes", 0),
                 ("grpc.keepalive_permit_without_calls", 1)]
INT_MAX = 2**31 - 1


def keepalive(time_ms, timeout_ms):
    return [("grpc.keepalive_time_ms", time_ms), ("grpc.keepalive_timeout_ms", timeout_ms)]


async def test_calls_after_a_peer_falls_silent_go_to_a_new_connection_once_a_missed_deadline_pings(
        serve, silencing):
    # Keepalive pings off: the call that misses its deadline asks (a PING), no answer comes
    # within the keepalive timeout, and the connection is given up for a new one.
    server = await serve(tls=False, options=PINGS_WELCOME)
    server.script("GetCompletion", *[fx.Reply([fx.completion(f"u{i}")]) for i in range(10)])
    proxy = await silencing(server)
    loop = asyncio.get_running_loop()
    async with asyncio.timeout(10):
        async with xai.AsyncClient(api_key="sk-secret", api_host=proxy.host, use_insecure_channel=True, timeout=0.5,
                                   channel_options=keepalive(INT_MAX, 300)) as c:
            assert await sample(c) == "u0"
            proxy.silence()
            began = loop.time()
            failures = []
            while True:
                try:
                    got = await sample(c)
                    break
                except xai.AioRpcError as e:
                    failures.append(e.code())
            took = loop.time() - began
    assert got == "u1"
    # The deadline (0.5 s), then the ping's 0.3 s: one call, maybe two, waited in vain.
    assert took < 2.5 and 1 <= len(failures) <= 2, (took, failures)
    assert set(failures) <= {xai.StatusCode.DEADLINE_EXCEEDED, xai.StatusCode.UNAVAILABLE}
    assert proxy.connections == 2


async def test_a_stream_waiting_on_a_silent_peer_fails_unavailable_within_the_keepalive_bound(serve, silencing):
    # A stream in flight and nothing received for the keepalive time: a PING, unanswered
    # within the keepalive timeout, closes the connection; the stream fails as grpcio's
    # does, long before its own deadline, and the next call opens a new connection.
    server = await serve(tls=False, options=PINGS_WELCOME)
    server.script("GetCompletionChunk", fx.Reply([fx.chunk("a")], hang=30))
    server.script("GetCompletion", fx.Reply([fx.completion("after")]))
    proxy = await silencing(server)
    loop = asyncio.get_running_loop()
    async with asyncio.timeout(10):
        async with xai.AsyncClient(api_key="sk-secret", api_host=proxy.host, use_insecure_channel=True, timeout=20,
                                   channel_options=keepalive(300, 300)) as c:
            held = stream(c)
            assert (await anext(held))[1].content == "a"
            proxy.silence()
            began = loop.time()
            with pytest.raises(xai.AioRpcError) as e:
                await anext(held)
            took = loop.time() - began
            assert await sample(c) == "after"
    assert e.value.code() == xai.StatusCode.UNAVAILABLE and "keepalive" in e.value.details()
    assert 0.4 < took < 2.5, took
    assert proxy.connections == 2


async def test_a_slow_reply_from_a_peer_that_answers_pings_is_waited_for(serve):
    # Pings every 0.1 s while the server thinks for 1.5 s: each is answered, nothing closes.
    server = await serve(tls=False, options=PINGS_WELCOME)
    server.script("GetCompletionChunk", fx.Reply([fx.chunk("a"), fx.chunk("b")], delay=0.75))
    async with asyncio.timeout(10):
        async with xai.AsyncClient(api_key="sk-secret", api_host=server.host, use_insecure_channel=True, timeout=20,
                                   channel_options=keepalive(100, 200)) as c:
            assert await streamed(c) == "ab"
    assert len(server.peers) == 1


# GOAWAY: the streams above its last stream were never processed by the server.

def completion_bytes(text):
    return fx.completion(text).SerializeToString()


@pytest.mark.parametrize("socket_closes", [False, True], ids=["socket kept", "socket closed after the GOAWAY"])
async def test_streams_above_a_goaways_last_stream_are_sent_again_on_a_new_connection(socket_closes):
    # Four calls on one connection (streams 1, 3, 5, 7); the server takes 1 and 3 only. Kept
    # open, it sends GOAWAY first and answers 1 and 3 after; closing, it answers them, then
    # sends GOAWAY and closes the socket at once. Either way 5 and 7 go to a new connection.
    async def script(connection):
        if connection.index > 0:
            while True:
                r = await connection.request()
                connection.answer(r.stream_id, completion_bytes(f"again {r.stream_id}"))
        requests = [await connection.request() for _ in range(4)]
        assert sorted(r.stream_id for r in requests) == [1, 3, 5, 7]
        if not socket_closes:
            connection.goaway(last_stream_id=3)
        for stream_id in (1, 3):
            connection.answer(stream_id, completion_bytes(f"first {stream_id}"))
        if socket_closes:
            connection.goaway(last_stream_id=3)
            connection.close()
        await asyncio.sleep(30)

    server = await RawGrpcServer(script).start()
    try:
        async with asyncio.timeout(10):
            async with xai.AsyncClient(api_key="sk-secret", api_host=server.host, use_insecure_channel=True,
                                       timeout=5) as c:
                got = await asyncio.gather(*[sample(c) for _ in range(4)], return_exceptions=True)
    finally:
        await server.stop()
    assert not [g for g in got if isinstance(g, BaseException)], got
    assert sorted(got) == ["again 1", "again 3", "first 1", "first 3"]
    assert [len(c.requests) for c in server.connections] == [4, 2]


async def test_calls_queued_behind_the_stream_limit_when_goaway_comes_go_to_a_new_connection():
    # Two streams at a time: of six calls, two are sent and four wait in the client for a
    # stream. GOAWAY takes the two; the four were never sent and go elsewhere.
    async def script(connection):
        if connection.index > 0:
            while True:
                r = await connection.request()
                connection.answer(r.stream_id, completion_bytes(f"again {r.stream_id}"))
        warm = await connection.request()
        connection.answer(warm.stream_id, completion_bytes("warm"))
        requests = [await connection.request() for _ in range(2)]
        connection.goaway(last_stream_id=max(r.stream_id for r in requests))
        for r in requests:
            connection.answer(r.stream_id, completion_bytes(f"first {r.stream_id}"))
        await asyncio.sleep(30)

    server = await RawGrpcServer(script, max_streams=2).start()
    try:
        async with asyncio.timeout(10):
            async with xai.AsyncClient(api_key="sk-secret", api_host=server.host, use_insecure_channel=True,
                                       timeout=5) as c:
                assert await sample(c) == "warm"  # the server's limit has come
                got = await asyncio.gather(*[sample(c) for _ in range(6)], return_exceptions=True)
    finally:
        await server.stop()
    assert not [g for g in got if isinstance(g, BaseException)], got
    assert sorted(got) == sorted(["first 3", "first 5"] + [f"again {i}" for i in (1, 3, 5, 7)])
    assert [len(c.requests) for c in server.connections] == [3, 4]


# The client's own limits, and the breaches of HTTP/2 it finds: each says what was refused
# and that the client refused it (`client_refusal`, `limit`), never that the server did.

MiB = 1 << 20
HEADERS, SETTINGS, PUSH_PROMISE, CONTINUATION = 0x1, 0x4, 0x5, 0x9
END_HEADERS = 0x4


def big_reply(connection, stream_id):
    # A message declared at 2 MiB: the client stops at its prefix.
    connection.headers(stream_id)
    connection.data(stream_id, grpc_frame(b"x" * (2 * MiB))[:16384])


def many_headers(connection, stream_id):
    # 110 headers of 1,000 bytes: past the client's 100 KiB for a header block.
    connection.headers(stream_id, [(":status", "200"), ("content-type", "application/grpc")] +
                       [(f"x-h{i}", "v" * 1000) for i in range(110)])


def one_huge_header(connection, stream_id):
    # One header of 1 MiB, in a HEADERS frame and its CONTINUATIONs.
    import hpack

    block = hpack.Encoder().encode([(":status", "200"), hpack.NeverIndexedHeaderTuple("x-big", "v" * MiB)],
                                   huffman=False)
    frames = [block[at:at + 16384] for at in range(0, len(block), 16384)]
    connection.write(h2_frame(HEADERS, 0, stream_id, frames[0]))
    for i, part in enumerate(frames[1:], 1):
        connection.write(h2_frame(CONTINUATION, END_HEADERS if i == len(frames) - 1 else 0, stream_id, part))


def many_settings(connection, stream_id):
    # 2,000 entries of an unknown setting in one SETTINGS frame.
    connection.write(h2_frame(SETTINGS, 0, 0, b"".join((0x100 + i).to_bytes(2, "big") + b"\0\0\0\1"
                                                       for i in range(2000))))


def push_promise(connection, stream_id):
    # The client turned server push off in its SETTINGS.
    connection.write(h2_frame(PUSH_PROMISE, END_HEADERS, stream_id, (stream_id + 1).to_bytes(4, "big") + b"\x82"))


def past_the_window(connection, stream_id):
    # 17 DATA frames of 16 KiB on a stream whose window is 256 KiB.
    connection.headers(stream_id)
    data = grpc_frame(b"x" * MiB)[:16384]
    for _ in range(17):
        connection.write(h2_frame(0x0, 0, stream_id, data))
        data = b"x" * 16384


# (what the server does, the client's channel options, the status code, what
# `client_refusal` says (a pattern), the limit)
BREACH = r"The server broke HTTP/2 \((.*{})\): the client closed the connection with {}"
REFUSALS = [
    (big_reply, [("grpc.max_receive_message_length", MiB)], xai.StatusCode.RESOURCE_EXHAUSTED,
     r"A message of the gRPC reply \(2097152 bytes\) passed the client's limit of 1 MiB", MiB),
    (None, [("grpc.max_send_message_length", 1000)], xai.StatusCode.RESOURCE_EXHAUSTED,
     r"A message of the gRPC request \(\d+ bytes\) passed the client's limit of 1000 bytes: "
     r"the client did not send the call", 1000),
    (many_headers, [], xai.StatusCode.INTERNAL, r"The reply's header block passed the client's limit of 100 KiB",
     100 * 1024),
    (one_huge_header, [], xai.StatusCode.UNAVAILABLE, BREACH.format("", "COMPRESSION_ERROR"), None),
    (many_settings, [], xai.StatusCode.UNAVAILABLE, BREACH.format("SETTINGS.*", "ENHANCE_YOUR_CALM"), None),
    (push_promise, [], xai.StatusCode.UNAVAILABLE, BREACH.format("PUSH_PROMISE.*", "PROTOCOL_ERROR"), None),
    (past_the_window, [], xai.StatusCode.INTERNAL,
     r"The server broke HTTP/2 on the call's stream \(data past the flow-control window\): "
     r"the client reset the stream with FLOW_CONTROL_ERROR", None),
]


@pytest.mark.parametrize("act, options, code, refusal, limit", REFUSALS,
                         ids=["reply message over the maximum", "request message over the maximum",
                              "header block over the bound", "1 MiB header", "2,000 SETTINGS entries",
                              "PUSH_PROMISE", "DATA past the stream's window"])
async def test_what_the_client_refuses_says_so(act, options, code, refusal, limit):
    acted = []

    async def script(connection):
        while True:
            request = await connection.request()
            if act is not None and not acted:
                acted.append(act(connection, request.stream_id))
            else:
                connection.answer(request.stream_id, completion_bytes("fine"))

    server = await RawGrpcServer(script).start()
    try:
        async with asyncio.timeout(10):
            async with xai.AsyncClient(api_key="sk-secret", api_host=server.host, use_insecure_channel=True, timeout=5,
                                       channel_options=options) as c:
                with pytest.raises(xai.AioRpcError) as e:
                    await c.chat.create("grok-test", messages=[xchat.user("hi" * 1000)]).sample()
                if act is not None:  # the connection, or a new one, still serves
                    assert await c.chat.create("grok-test", messages=[xchat.user("hi")]).sample() != ""
    finally:
        await server.stop()
    error = e.value
    assert error.code() == code
    assert re.fullmatch(refusal, error.client_refusal), error.client_refusal
    assert error.limit == limit
    if limit is None:  # a breach: its account is the call's details
        assert error.details() == error.client_refusal


async def test_an_error_the_server_sends_is_not_taken_for_the_clients(serve):
    server = await serve(tls=False)
    server.script("GetCompletion", fx.Reply(code=grpc.StatusCode.RESOURCE_EXHAUSTED, details="slow down"))
    async with asyncio.timeout(5):
        async with client(server) as c:
            with pytest.raises(xai.AioRpcError) as e:
                await sample(c)
    assert e.value.code() == xai.StatusCode.RESOURCE_EXHAUSTED and e.value.details() == "slow down"
    assert not hasattr(e.value, "client_refusal")


# HTTP CONNECT proxies from the environment.

TUNNEL = b"HTTP/1.1 200 Connection established\r\n\r\n"
FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"


class ConnectProxy:
    """An HTTP CONNECT proxy on 127.0.0.1: records each request's target and headers (names
    lowercased), answers `answer`, and after a 200 pipes bytes both ways. An empty
    `answer` closes the connection unanswered."""

    def __init__(self, answer=TUNNEL):
        self.answer = answer
        self.tunnels: list[tuple[str, str, dict]] = []  # (method, target, headers)
        self._writers = []

    async def start(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.address = "127.0.0.1:%d" % self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        self._server.close()
        for writer in self._writers:
            writer.close()
        await self._server.wait_closed()

    @property
    def targets(self):
        return [target for _, target, _ in self.tunnels]

    async def _serve(self, reader, writer):
        self._writers.append(writer)
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            request, *lines = head.decode("latin-1").split("\r\n")
            method, target, _ = request.split(" ", 2)
            headers = {name.strip().lower(): value.strip() for name, value in
                       (line.split(":", 1) for line in lines if line)}
            self.tunnels.append((method, target, headers))
            writer.write(self.answer)
            await writer.drain()
            if not self.answer.startswith(b"HTTP/1.1 200"):
                return
            host, port = target.rsplit(":", 1)
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
            self._writers.append(up_writer)
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))
        except (OSError, ValueError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    @staticmethod
    async def _pipe(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        finally:
            writer.close()


@pytest.fixture
async def proxies():
    """Starts ConnectProxies and stops them after the test."""
    started = []

    async def start(answer=TUNNEL):
        proxy = await ConnectProxy(answer).start()
        started.append(proxy)
        return proxy

    yield start
    for proxy in started:
        await proxy.stop()


# (variables, whether the call goes through {proxy}); {refusing} answers 403, so a call
# sent to it fails. These are grpcio's choices: grpc_proxy, then https_proxy, then
# http_proxy, whatever the channel's security; no_grpc_proxy, else no_proxy, by host,
# list or CIDR; the upper-case names and all_proxy are not read.
ROUTES = [
    ({"https_proxy": "http://{proxy}"}, True),
    ({"http_proxy": "http://{proxy}"}, True),
    ({"grpc_proxy": "http://{proxy}"}, True),
    ({"grpc_proxy": "http://{proxy}", "https_proxy": "http://{refusing}"}, True),
    ({"https_proxy": "http://{proxy}", "http_proxy": "http://{refusing}"}, True),
    ({"https_proxy": "http://{proxy}", "no_proxy": "127.0.0.1"}, False),
    ({"https_proxy": "http://{proxy}", "no_grpc_proxy": "127.0.0.1"}, False),
    ({"https_proxy": "http://{proxy}", "no_proxy": "example.com, 127.0.0.1"}, False),
    ({"https_proxy": "http://{proxy}", "no_proxy": "127.0.0.0/8"}, False),
    ({"https_proxy": "http://{proxy}", "no_proxy": "example.com"}, True),
    ({"HTTPS_PROXY": "http://{refusing}", "HTTP_PROXY": "http://{refusing}"}, False),
    ({"all_proxy": "http://{refusing}", "ALL_PROXY": "http://{refusing}"}, False),
]


@pytest.mark.parametrize("env, tunnelled", ROUTES,
                         ids=["https_proxy", "http_proxy", "grpc_proxy", "grpc_proxy first", "https_proxy before http",
                              "no_proxy", "no_grpc_proxy", "no_proxy list", "no_proxy cidr", "no_proxy elsewhere",
                              "upper case unread", "all_proxy unread"])
async def test_the_environment_picks_the_proxy(serve, proxies, no_proxy_settings, env, tunnelled):
    server = await serve()
    proxy, refusing = await proxies(), await proxies(FORBIDDEN)
    for name, value in env.items():
        no_proxy_settings.setenv(name, value.format(proxy=proxy.address, refusing=refusing.address))
    server.script("GetCompletion", *[fx.Reply([fx.completion(f"u{i}")]) for i in range(3)])
    async with asyncio.timeout(5):
        async with client(server) as c:
            assert [await sample(c) for _ in range(3)] == ["u0", "u1", "u2"]
    assert proxy.targets == ([server.host] if tunnelled else [])  # one tunnel carries every call
    assert all(method == "CONNECT" for method, _, _ in proxy.tunnels)
    assert refusing.tunnels == []
    assert len(server.peers) == 1


@pytest.mark.parametrize("userinfo, credentials", [("user:pw", "user:pw"), ("us%40r:p%3Aw", "us@r:p:w")],
                         ids=["plain", "percent-encoded"])
async def test_proxy_credentials_are_sent_as_basic_authorization(serve, proxies, no_proxy_settings, userinfo,
                                                                 credentials):
    server = await serve()
    proxy = await proxies()
    no_proxy_settings.setenv("https_proxy", f"http://{userinfo}@{proxy.address}")
    server.script("GetCompletion", fx.Reply([fx.completion("through")]))
    async with asyncio.timeout(5):
        async with client(server) as c:
            assert await sample(c) == "through"
    assert proxy.targets == [server.host]
    assert proxy.tunnels[0][2]["proxy-authorization"] == "Basic " + base64.b64encode(credentials.encode()).decode()
    assert proxy.tunnels[0][2]["host"] == server.host
    assert server.received[0].metadata["authorization"] == "Bearer sk-secret"  # end to end, not to the proxy
    assert "sk-secret" not in str(proxy.tunnels)


PASSWORD = "pr0xy-s3cret"


@pytest.mark.parametrize("answer", [
    FORBIDDEN,
    b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="x"\r\nContent-Length: 0\r\n\r\n',
    b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5\r\n\r\nnope!",
    b"",
], ids=["403", "407", "502", "closed"])
async def test_a_proxy_that_refuses_the_tunnel_fails_the_call_unavailable_without_its_password(
        serve, proxies, no_proxy_settings, answer, capfd, caplog):
    server = await serve()
    proxy = await proxies(answer)
    no_proxy_settings.setenv("https_proxy", f"http://user:{PASSWORD}@{proxy.address}")
    caplog.set_level(logging.DEBUG)
    async with asyncio.timeout(5):
        async with client(server) as c:
            with pytest.raises(xai.AioRpcError) as e:
                await sample(c)
    assert e.value.code() == xai.StatusCode.UNAVAILABLE
    assert proxy.targets == [server.host]
    assert not server.received
    encoded = base64.b64encode(f"user:{PASSWORD}".encode()).decode()
    out, err = capfd.readouterr()
    for text in (e.value.details(), str(e.value), repr(e.value), out, err, caplog.text):
        assert PASSWORD not in text and encoded not in text
