"""ravu_inference._websocket against an aiohttp websocket server on 127.0.0.1 (a different
implementation from the client): messages both ways, close codes, the size limit, a refused
handshake, secret headers kept out of websockets' debug log, closing on every way out."""

import asyncio
import logging
import sys

import pytest
from aiohttp import WSCloseCode, web

from ravu_inference._websocket import MAX_MESSAGE_SIZE, connect


@pytest.fixture
async def server():
    seen = {"headers": [], "received": []}
    behaviour = {"close": WSCloseCode.OK, "send": ["hello"], "status": None}

    async def handle(request):
        seen["headers"].append(dict(request.headers))
        if behaviour["status"]:
            return web.Response(status=behaviour["status"], text="no")
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        for message in behaviour["send"]:
            await ws.send_str(message) if isinstance(message, str) else await ws.send_bytes(message)
        async for msg in ws:
            seen["received"].append(msg.data)
            if msg.data == "bye":
                break
        await ws.close(code=behaviour["close"])
        return ws

    app = web.Application()
    app.router.add_get("/ws", handle)
    runner = web.AppRunner(app, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    yield f"ws://127.0.0.1:{port}/ws", seen, behaviour
    await runner.cleanup()


async def test_messages_both_ways_and_a_normal_close_ends_iteration(server, caplog):
    url, seen, behaviour = server
    with caplog.at_level(logging.DEBUG):
        async with connect(url, {"Authorization": "Bearer sk-secret", "X-Other": "shown"}) as ws:
            await ws.send("ping?")
            await ws.send("bye")
            received = [m async for m in ws]
    assert received == ["hello"] and seen["received"] == ["ping?", "bye"]
    assert seen["headers"][0]["Authorization"] == "Bearer sk-secret"
    assert "sk-secret" not in caplog.text and "shown" in caplog.text
    assert ws.state.name == "CLOSED"


async def test_an_abnormal_close_raises_websockets_error(server):
    from websockets.exceptions import ConnectionClosedError
    url, seen, behaviour = server
    behaviour["close"] = WSCloseCode.INTERNAL_ERROR
    async with connect(url) as ws:
        await ws.send("bye")
        with pytest.raises(ConnectionClosedError):
            async for _ in ws:
                pass


async def test_a_refused_handshake_is_websockets_error(server):
    from websockets.exceptions import InvalidStatus
    url, seen, behaviour = server
    behaviour["status"] = 401
    with pytest.raises(InvalidStatus):
        async with connect(url, {"Authorization": "Bearer x"}):
            pass


async def test_messages_over_the_limit_fail_the_connection(server):
    from websockets.exceptions import ConnectionClosedError
    url, seen, behaviour = server
    behaviour["send"] = [b"x" * (MAX_MESSAGE_SIZE + 1)]
    async with connect(url) as ws:
        with pytest.raises(ConnectionClosedError) as raised:
            await ws.recv()
    assert raised.value.rcvd is None or raised.value.sent.code == 1009


@pytest.mark.parametrize("size, fails", [(1000, False), (1001, True)])
async def test_a_given_size_limit_is_the_connections(server, size, fails):
    from websockets.exceptions import ConnectionClosedError
    url, seen, behaviour = server
    behaviour["send"] = [b"x" * size]
    async with connect(url, max_size=1000) as ws:
        if fails:
            with pytest.raises(ConnectionClosedError):
                await ws.recv()
        else:
            assert await ws.recv() == b"x" * size


async def test_closed_when_the_body_fails_and_when_cancelled(server):
    url, seen, behaviour = server
    with pytest.raises(RuntimeError):
        async with connect(url) as ws:
            raise RuntimeError("boom")
    assert ws.state.name == "CLOSED"

    async def hold():
        async with connect(url) as held:
            box.append(held)
            await asyncio.sleep(10)
    box = []
    task = asyncio.create_task(hold())
    while not box:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert box[0].state.name == "CLOSED"


@pytest.mark.parametrize("url, headers, error", [
    ("http://x", None, ValueError), (3, None, TypeError), ("ws://x", 5, TypeError)])
def test_bad_arguments(url, headers, error):
    with pytest.raises(error):
        connect(url, headers)


@pytest.mark.parametrize("max_size, error", [(0, ValueError), (-1, ValueError), (True, TypeError), (1.5, TypeError),
                                             (None, TypeError)])
def test_bad_size_limits(max_size, error):
    with pytest.raises(error):
        connect("ws://x", max_size=max_size)


def test_websockets_is_imported_on_first_use():
    import subprocess
    code = "import sys, ravu_inference._websocket; assert 'websockets' not in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)
