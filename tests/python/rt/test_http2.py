"""HTTP/2 over TLS against a local hypercorn server (127.0.0.1 only)."""

import asyncio
import ssl
import time

import pytest

from ravu_inference import _http as http

# The test certificate is self-signed and the client takes no CA file: verification
# itself is covered by the TLS test of the HTTP/1.1 suite.
TLS = {"verify": False}


async def eventually(predicate, timeout=10.0):
    """Waits until `predicate()` holds; generous, so slow machines do not fail."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        await asyncio.sleep(0.02)


@pytest.fixture
async def client(h2_server):  # closed before the server stops
    c = http.AsyncClient(**TLS)
    yield c
    await c.aclose()


async def test01_negotiates_h2_with_status_body_and_headers(client, h2_server):
    h2_server.route(
        "POST",
        "/v1/x",
        status=201,
        body=b'{"ok": true}',
        headers=[("set-cookie", "a=1"), ("x-trace", "t1"), ("set-cookie", "b=2")],
    )
    r = await client.request(
        "POST", h2_server.url + "/v1/x", headers={"Authorization": "Bearer k", "X-Mixed-Case": "v"},
        json_text='{"q": 1}',
    )
    assert (r.http_version, r.status_code, r.content) == ("HTTP/2", 201, b'{"ok": true}')
    assert r.headers.get_list("Set-Cookie") == ["a=1", "b=2"] and r.headers["X-TRACE"] == "t1"
    names = [k for k, _ in r.headers.items()]
    assert names == [k.lower() for k in names] and names.count("set-cookie") == 2
    (seen,) = h2_server.requests
    assert (seen.http_version, seen.method, seen.path, seen.json()) == ("2", "POST", "/v1/x", {"q": 1})
    assert seen.headers["authorization"] == "Bearer k" and seen.headers["x-mixed-case"] == "v"
    assert seen.headers["content-type"] == "application/json"


async def test02_concurrent_requests_share_one_connection(client, h2_server):
    count = 50
    answer = h2_server.route("GET", "/n", body=b"", gated=True)
    answer.parts = [b"head-", b"tail"]  # every answer waits at the gate after its first part
    task = asyncio.gather(*(client.request("GET", h2_server.url + "/n") for _ in range(count)))
    # All of them are in flight at once: none can finish before the gate opens.
    await eventually(lambda: len(h2_server.requests) == count and answer.sent == count)
    answer.release(count)
    responses = await task
    assert {(r.http_version, r.content) for r in responses} == {("HTTP/2", b"head-tail")}
    assert len(h2_server.connections) == 1
    # Later requests keep using it.
    answer.release()
    assert (await client.request("GET", h2_server.url + "/n")).content == b"head-tail"
    assert len(h2_server.connections) == 1


@pytest.mark.parametrize("how", ["aclose", "cancel"])
async def test03_sse_event_by_event_and_reset_mid_stream(client, h2_server, how):
    stopped = h2_server.route("GET", "/a", sse=[{"data": f"a{i}"} for i in range(100)], gated=True)
    kept = h2_server.route("GET", "/b", sse=[{"data": f"b{i}"} for i in range(3)], gated=True)
    ra = await client.request("GET", h2_server.url + "/a", stream=True)
    rb = await client.request("GET", h2_server.url + "/b", stream=True)
    assert ra.http_version == rb.http_version == "HTTP/2"
    a_events, b_events = ra.aiter_sse(), rb.aiter_sse()
    # Each event arrives before the server has sent the next one.
    for i in range(3):
        if i:
            stopped.release()
        assert (await a_events.__anext__()).data == f"a{i}" and stopped.sent == i + 1
    assert (await b_events.__anext__()).data == "b0" and kept.sent == 1

    # The server holds "a3" back: the stream is stopped while its reader waits.
    if how == "aclose":
        await ra.aclose()
    else:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(a_events.__anext__(), 0.2)
    a_seen, b_seen = h2_server.requests
    # The other stream on the same connection goes on to its end.
    kept.release(2)
    assert [e.data async for e in b_events] == ["b1", "b2"]
    await eventually(lambda: a_seen.disconnected)
    assert not b_seen.disconnected and a_seen.peer == b_seen.peer
    # So does the connection itself.
    h2_server.route("GET", "/c", body="c")
    assert (await client.request("GET", h2_server.url + "/c")).text == "c"
    assert len(h2_server.connections) == 1


@pytest.mark.parametrize("blocking", [False, True])
@pytest.mark.parametrize("http2, version, seen", [(True, "HTTP/2", "2"), (False, "HTTP/1.1", "1.1")])
async def test04_http2_option(h2_server, blocking, http2, version, seen):
    h2_server.route("GET", "/v", body="v", headers=[("x-rep", "1"), ("x-rep", "2")])
    if blocking:
        # The blocking client runs in a thread; the server keeps to this loop.
        def fetch():
            with http.Client(http2=http2, **TLS) as c:
                return c.request("GET", h2_server.url + "/v")

        r = await asyncio.to_thread(fetch)
    else:
        async with http.AsyncClient(http2=http2, **TLS) as c:
            r = await c.request("GET", h2_server.url + "/v")
    assert (r.http_version, r.status_code, r.text) == (version, 200, "v")
    assert r.headers.get_list("X-Rep") == ["1", "2"]
    assert h2_server.requests[-1].http_version == seen


async def stopped_within(seen, stop):
    """Seconds from `stop()` until the server sees the stream end (polled every ms)."""
    started = time.monotonic()
    await stop()
    while not seen.disconnected and time.monotonic() - started < 5:
        await asyncio.sleep(0.001)
    assert seen.disconnected, "the server never saw the stream end"
    return time.monotonic() - started


async def stopper(how, response, events):
    """How a caller stops reading a stream: closing the response, or cancelling a read
    that waits for the next event."""
    if how == "aclose":
        return response.aclose
    waiting = asyncio.ensure_future(events.__anext__())
    await asyncio.sleep(0.05)  # the read waits on the loop

    async def cancel():
        waiting.cancel()

    return cancel


@pytest.mark.parametrize("how", ["aclose", "cancel"])
async def test05_a_stream_stopped_on_an_idle_connection_ends_at_the_server_at_once(client, h2_server, how):
    answer = h2_server.route("GET", "/a", sse=[{"data": f"a{i}"} for i in range(100)], gated=True)
    r = await client.request("GET", h2_server.url + "/a", stream=True)
    assert r.http_version == "HTTP/2"
    events = r.aiter_sse()
    assert (await events.__anext__()).data == "a0"
    (seen,) = h2_server.requests
    # Nothing else uses the connection: no later traffic would carry a pending reset.
    assert await stopped_within(seen, await stopper(how, r, events)) < 0.05
    assert answer.sent == 1
    h2_server.route("GET", "/c", body="c")
    assert (await client.request("GET", h2_server.url + "/c")).text == "c"


@pytest.mark.parametrize("how", ["aclose", "cancel"])
async def test06_a_stream_stopped_beside_a_silent_one_is_reset_at_once(client, h2_server, how):
    h2_server.route("GET", "/a", sse=[{"data": f"a{i}"} for i in range(100)], gated=True)
    kept = h2_server.route("GET", "/b", sse=[{"data": f"b{i}"} for i in range(3)], gated=True)
    ra = await client.request("GET", h2_server.url + "/a", stream=True)
    rb = await client.request("GET", h2_server.url + "/b", stream=True)
    a_events, b_events = ra.aiter_sse(), rb.aiter_sse()
    assert (await a_events.__anext__()).data == "a0" and (await b_events.__anext__()).data == "b0"
    a_seen, b_seen = h2_server.requests
    assert a_seen.peer == b_seen.peer
    # The other stream sends nothing meanwhile, yet the reset goes out at once.
    assert await stopped_within(a_seen, await stopper(how, ra, a_events)) < 0.05
    assert not b_seen.disconnected
    kept.release(2)
    assert [e.data async for e in b_events] == ["b1", "b2"]
    assert len(h2_server.connections) == 1


async def test07_held_streams_and_new_requests_share_a_connection_each_with_its_own_request(client, h2_server):
    # A held stream has let go of its body and headers; requests multiplexed beside it on
    # the same connection still send their own.
    held = h2_server.route("POST", "/held", sse=[{"data": "a"}, {"data": "b"}], gated=True)
    h2_server.route("POST", "/other", body=b"ok")
    r = await client.request("POST", h2_server.url + "/held", json_text='{"n": 0}', headers={"X-Key": "k0"},
                             stream=True)
    events = r.aiter_sse()
    assert (await events.__anext__()).data == "a"
    for n in (1, 2):
        other = await client.request("POST", h2_server.url + "/other", json_text='{"n": %d}' % n,
                                     headers={"X-Key": "k%d" % n})
        assert (other.http_version, other.content) == ("HTTP/2", b"ok")
    held.release(1)
    assert [e.data async for e in events] == ["b"]
    assert [(q.path, q.json(), q.headers["x-key"]) for q in h2_server.requests] == [
        ("/held", {"n": 0}, "k0"), ("/other", {"n": 1}, "k1"), ("/other", {"n": 2}, "k2")]
    assert len(h2_server.connections) == 1


async def test08_bodies_of_every_size_arrive_whole_over_both_versions(client, h2_server, fake_server):
    # HTTP/2 sends a body through a small upload buffer, HTTP/1.1 a large one through
    # curl's default: the client's pooled handles go from one to the other in turn.
    sizes = [5, 16 * 1024 + 1, 100_000, 1_000_000]
    for size in sizes:
        h2_server.route("POST", "/up", body=b"ok")
        fake_server.route("POST", "/up", body=b"ok")
    for i, size in enumerate(sizes):
        body = bytes((i + j) % 251 for j in range(size))
        r2 = await client.request("POST", h2_server.url + "/up", content=body)
        r1 = await client.request("POST", fake_server.url + "/up", content=body[::-1])
        assert (r2.http_version, r2.content, r1.http_version, r1.content) == ("HTTP/2", b"ok", "HTTP/1.1", b"ok")
        assert h2_server.requests[-1].body == body and fake_server.requests[-1].body == body[::-1]


async def test09_a_stream_the_server_refused_unseen_goes_out_again_once(self_signed):
    # A reused connection's server refuses the next stream (REFUSED_STREAM: it never
    # processed it): HTTP/2 lets the client send it again, on a new connection.
    from fakes.grpc_h2 import RawGrpcServer

    async def script(connection):
        for n in range(1_000):
            stream_id = (await connection.request()).stream_id
            if connection.index == 0 and n == 1:
                connection._h2.reset_stream(stream_id, 7)
                connection._flush()
                continue
            connection.headers(stream_id, [(":status", "200")])
            connection._h2.send_data(stream_id, b"ok", end_stream=True)
            connection._flush()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(*self_signed)
    context.set_alpn_protocols(["h2"])
    server = await RawGrpcServer(script, ssl=context).start()
    try:
        async with http.AsyncClient(**TLS) as c:
            for body in (b"first", b"second"):
                r = await c.request("POST", f"https://{server.host}/x", content=body)
                assert (r.status_code, r.http_version, r.content) == (200, "HTTP/2", b"ok")
    finally:
        await server.stop()
    assert [[r.body for r in c.requests] for c in server.connections] == [[b"first", b"second"], [b"second"]]


@pytest.mark.parametrize("count", [200, 450])
async def test10_a_cold_burst_past_a_connections_streams_opens_one_connection_per_server_limit(h2_server, count):
    # The server takes 100 streams a connection (hypercorn's default); every answer is
    # held until all requests are in, so they are all in flight at once.
    answer = h2_server.route("GET", "/n", body=b"", gated=True)
    answer.parts = [b"head-", b"tail"]
    async with http.AsyncClient(**TLS) as c:
        task = asyncio.gather(*(c.request("GET", h2_server.url + "/n") for _ in range(count)))
        await eventually(lambda: len(h2_server.requests) == count and answer.sent == count, timeout=30)
        answer.release(count)
        responses = await task
    assert {(r.http_version, r.content) for r in responses} == {("HTTP/2", b"head-tail")}
    # About one per 100 (2 and 5 where measured): each request waits for a connection
    # being made rather than opening one of its own.
    assert len(h2_server.connections) <= {200: 4, 450: 6}[count]



async def test11_a_stream_paused_beside_others_holds_its_server_back_and_arrives_whole(client, h2_server):
    # The reader of a large answer falls behind while another stream of the same
    # connection goes on to its end: the large one is paused (flow control holds the
    # server back) and, once read, has lost nothing.
    parts = [bytes([i % 251]) * (64 << 10) for i in range(512)]  # 32 MiB
    big = h2_server.route("GET", "/big")
    big.parts = parts
    beside = h2_server.route("GET", "/beside", sse=[{"data": f"e{i}"} for i in range(20)], gated=True)
    rb = await client.request("GET", h2_server.url + "/big", stream=True)
    rs = await client.request("GET", h2_server.url + "/beside", stream=True)
    chunks, events = rb.aiter_bytes(), rs.aiter_sse()
    got = [await chunks.__anext__()]
    for i in range(20):
        if i:
            beside.release()
        assert (await events.__anext__()).data == f"e{i}"
    await asyncio.sleep(0.3)
    assert big.sent < len(parts) // 2
    got += [c async for c in chunks]
    assert b"".join(got) == b"".join(parts)
    assert len(h2_server.connections) == 1
