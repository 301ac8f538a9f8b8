"""Calls that may share an HTTP/2 connection, against TLS peers that misbehave (127.0.0.1
only): each call ends by its own timeouts, counted from when it was made, whatever holds
it; calls held behind a connection that fails, times out or is given up do not fail one
after another; streams a GOAWAY abandons end at once, and those above its last stream go
out again on a new connection. Each call's outcome and end (seconds from the burst's
start) are checked against the row."""

from __future__ import annotations

import asyncio
import socket
import ssl
import struct
import time
from dataclasses import dataclass, field

import pytest
from fakes.grpc_h2 import RawConnection

from ravu_inference import _http as http

OK = "ok"


async def answer_all(connection: RawConnection) -> None:
    """Answers every request with a 200 and "ok"."""
    while True:
        stream_id = (await connection.request()).stream_id
        connection.headers(stream_id, [(":status", "200")])
        connection._h2.send_data(stream_id, b"ok", end_stream=True)
        connection._flush()


def goaway_then_tls_close(calls: int):
    """Once every request is in: a GOAWAY covering them all, then a TLS close_notify, the
    TCP connection left open (asyncio waits for the client's own close_notify)."""

    async def script(connection: RawConnection) -> None:
        ids = [(await connection.request()).stream_id for _ in range(calls)]
        connection.goaway(max(ids))
        connection.goaway_at = time.monotonic()
        connection.close()

    return script


def graceful_goaway(calls: int, answered: int):
    """The first connection takes every request, sends a GOAWAY whose last stream is the
    `answered`-th, answers those and no more; later connections answer everything."""

    async def script(connection: RawConnection) -> None:
        if connection.index:
            return await answer_all(connection)
        ids = sorted([(await connection.request()).stream_id for _ in range(calls)])
        connection.goaway(ids[answered - 1])
        connection.goaway_at = time.monotonic()
        for stream_id in ids[:answered]:
            connection.headers(stream_id, [(":status", "200")])
            connection._h2.send_data(stream_id, b"ok", end_stream=True)
        connection._flush()
        await connection.closed.wait()

    return script


class Peer:
    """A TLS server on 127.0.0.1. Before the handshake each connection does `before`:
    "silent" (reads and never answers), "close" or "reset" (a FIN or an RST once the
    ClientHello is in), or waits that many seconds; then it speaks HTTP/2 through
    `script`, or HTTP/1.1 only (`alpn="http/1.1"`), answering each request "ok"."""

    def __init__(self, cert, key, before=0.0, alpn="h2", script=answer_all):
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(cert, key)
        self.context.set_alpn_protocols([alpn])
        self.before, self.alpn, self.script = before, alpn, script
        self.accepted = 0
        self.connections: list[RawConnection] = []
        self.http1_requests = 0
        self._transports: set[asyncio.Transport] = set()
        self._tasks: set[asyncio.Task] = set()

    async def start(self) -> "Peer":
        peer = self

        class Accepted(asyncio.Protocol):
            # Nothing is read before the connection's turn: the ClientHello waits in the
            # socket for the handshake.
            def connection_made(self, transport):
                peer.accepted += 1
                peer._transports.add(transport)
                self.transport = transport
                transport.pause_reading()
                if peer.before not in ("silent", "close", "reset"):
                    task = asyncio.ensure_future(peer._serve(transport))
                    peer._tasks.add(task)
                    task.add_done_callback(peer._tasks.discard)
                else:
                    transport.resume_reading()

            def data_received(self, data):  # the ClientHello, before any handshake
                if peer.before == "reset":
                    self.transport.get_extra_info("socket").setsockopt(
                        socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                if peer.before in ("close", "reset"):
                    self.transport.abort()

            def connection_lost(self, exc):
                peer._transports.discard(self.transport)

        loop = asyncio.get_running_loop()
        self._server = await loop.create_server(Accepted, "127.0.0.1", 0)
        self.url = "https://127.0.0.1:%d/x" % self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self) -> None:
        self._server.close()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        for transport in list(self._transports):
            transport.abort()
        await self._server.wait_closed()

    @property
    def requests(self) -> int:
        return self.http1_requests + sum(len(c.requests) + len(c._open) for c in self.connections)

    async def _serve(self, transport) -> None:
        loop = asyncio.get_running_loop()
        tls = None
        try:
            await asyncio.sleep(self.before)
            reader = asyncio.StreamReader()
            protocol = asyncio.StreamReaderProtocol(reader)
            tls = await loop.start_tls(transport, protocol, self.context, server_side=True)
            self._transports.add(tls)
            writer = asyncio.StreamWriter(tls, protocol, reader, loop)
            if self.alpn == "http/1.1":
                while True:
                    await reader.readuntil(b"\r\n\r\n")
                    self.http1_requests += 1
                    await asyncio.sleep(0.5)
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            connection = RawConnection(len(self.connections), reader, writer)
            self.connections.append(connection)
            script = asyncio.ensure_future(self.script(connection))
            try:
                await connection.serve()
            finally:
                script.cancel()
                await asyncio.gather(script, return_exceptions=True)
        except (OSError, asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            (tls or transport).abort()


@dataclass
class Call:
    expect: type | tuple | str  # the exception class (or classes) it fails with, or OK
    by: float  # seconds from the burst's start (or the first connection's GOAWAY) it has ended by
    after: float = 0.0  # and not before (a timeout does not fire early)
    options: dict = field(default_factory=dict)  # the request's own
    peer: int = 0  # of the row's peers
    cancel_at: float | None = None  # cancelled then (by the caller)
    since_goaway: bool = False


def calls(n, expect, by, after=0.0, since_goaway=False, **options):
    return [Call(expect, by, after, options, since_goaway=since_goaway) for _ in range(n)]


# Rows: (peers, client options, calls, proxy). Every client has a timeout of its own, so
# that nothing waits for ever; a call's own options override it.
ROWS = {
    "handshake never answered": (
        [dict(before="silent")], dict(connect_timeout=1, timeout=3),
        calls(10, http.ConnectTimeout, by=1.5, after=0.9), False),  # over HTTP/1.1: 1.0 s
    "handshake slower than the timeout": (
        [dict(before=1.5)], dict(timeout=1),
        calls(10, http.ConnectTimeout, by=1.4, after=0.9), False),
    "held calls with shorter timeouts than the first": (
        [dict(before=1.5)], dict(timeout=5),
        [Call(OK, by=2.2, after=1.4)] + calls(2, http.ConnectTimeout, by=1.4, after=0.9, timeout=1), False),
    "bad certificate": (
        [dict()], dict(verify=True, timeout=5),
        calls(10, http.TLSError, by=2.0), False),
    "close during the handshake": (
        [dict(before="close")], dict(timeout=5),
        calls(10, http.TLSError, by=2.0), False),
    "reset during the handshake": (
        [dict(before="reset")], dict(timeout=5),
        calls(10, http.TLSError, by=2.0), False),
    "first call cancelled": (
        [dict(before=0.5)], dict(timeout=5),
        [Call(asyncio.CancelledError, by=0.4, cancel_at=0.2)] + calls(9, OK, by=1.5), False),
    "first call timing out": (
        [dict(before=1.0)], dict(timeout=5),
        [Call(http.ConnectTimeout, by=0.9, after=0.4, options=dict(timeout=0.5))] + calls(9, OK, by=2.2), False),
    "an origin answering HTTP/1.1 only": (
        [dict(alpn="http/1.1")], dict(timeout=5),
        calls(10, OK, by=2.5), False),  # one after another: 5 s
    "GOAWAY then a TLS close, TCP left open": (
        [dict(script=goaway_then_tls_close(20))], dict(timeout=10),
        calls(20, (http.RemoteProtocolError, http.ReadError, http.WriteError), by=1.0, since_goaway=True), False),
    "graceful GOAWAY": (
        [dict(script=graceful_goaway(20, answered=8))], dict(timeout=10),
        calls(20, OK, by=1.0, since_goaway=True), False),
    "two origins, one slow": (
        [dict(before="silent"), dict()], dict(connect_timeout=2, timeout=5),
        [Call(http.ConnectTimeout, by=2.5, after=1.9, peer=i % 2) if i % 2 == 0 else Call(OK, by=1.5, peer=1)
         for i in range(20)], False),
    "a proxy that never answers CONNECT": (
        [dict()], dict(connect_timeout=1, timeout=3),
        calls(10, http.ConnectTimeout, by=1.5, after=0.9), True),
}


@pytest.mark.parametrize("row", list(ROWS))
async def test_each_held_call_ends_by_its_own_limits(self_signed, monkeypatch, row):
    peer_options, client_options, plan, proxied = ROWS[row]
    peers = [await Peer(*self_signed, **o).start() for o in peer_options]
    proxy = None
    if proxied:
        proxy = await Peer(*self_signed, before="silent").start()
        monkeypatch.setenv("https_proxy", proxy.url.replace("https://", "http://").removesuffix("/x"))
        for name in ("no_proxy", "NO_PROXY"):
            monkeypatch.delenv(name, raising=False)
    client = http.AsyncClient(**{"verify": False, **client_options})
    ended: list[tuple[float, object]] = [None] * len(plan)
    try:
        start = time.monotonic()

        async def one(i, call):
            try:
                r = await client.request("GET", peers[call.peer].url, **call.options)
                ended[i] = (time.monotonic() - start, (r.status_code, r.text))
            except (Exception, asyncio.CancelledError) as e:
                ended[i] = (time.monotonic() - start, e)

        tasks = [asyncio.ensure_future(one(i, c)) for i, c in enumerate(plan)]
        for i, call in enumerate(plan):
            if call.cancel_at is not None:
                asyncio.get_running_loop().call_later(call.cancel_at, tasks[i].cancel)
        await asyncio.wait(tasks, timeout=15)
    finally:
        await client.aclose()
        for p in peers + [proxy] * proxied:
            await p.stop()
    for i, (call, got) in enumerate(zip(plan, ended)):
        assert got is not None, f"call {i} never ended"
        at, outcome = got
        if call.expect == OK:
            assert outcome == (200, "ok"), f"call {i}: {outcome!r}"
        else:
            assert type(outcome) in (call.expect if isinstance(call.expect, tuple) else (call.expect,)), \
                f"call {i}: {outcome!r}"
        if call.since_goaway:
            at -= peers[0].connections[0].goaway_at - start
        assert call.after <= at <= call.by, f"call {i} ended at {at:.2f} s: {outcome!r}"
    # Every call went out once, but those above a GOAWAY's last stream, once more.
    sent = sum(p.requests for p in peers)
    if row == "graceful GOAWAY":
        assert [len(c.requests) + len(c._open) for c in peers[0].connections] == [20, 12]
    elif row == "GOAWAY then a TLS close, TCP left open":
        assert sent == 20 and len(peers[0].connections) == 1
    elif row == "an origin answering HTTP/1.1 only":
        assert sent == 10
