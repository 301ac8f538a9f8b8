"""The connections a loop's transport keeps: a burst leaves at most MAX_IDLE_CONNECTIONS of
them open, and those idle longer than IDLE_CONNECTION_TIMEOUT seconds are closed even in a
process that sends nothing more, after which no timer of the transport remains. Run in a
child process that counts its own TCP sockets; the server runs in this one."""

import subprocess
import sys

import pytest

from ravu_inference import _http

CHILD = r"""
import asyncio, os, sys
from ravu_inference import _http

def sockets():
    # TCP sockets only: the socket pair curl keeps for itself is no connection.
    tcp = set()
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as f:
            tcp.update(f"socket:[{line.split()[9]}]" for line in list(f)[1:])
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") in tcp
        except OSError:
            pass
    return n

async def main(url, count, cap):
    if cap:
        _http.MAX_IDLE_CONNECTIONS = cap
    _http.IDLE_CONNECTION_TIMEOUT = 1
    loop = asyncio.get_running_loop()
    base = sockets()
    async with _http.AsyncClient() as client:
        responses = await asyncio.gather(*(client.request("GET", url, stream=True) for _ in range(count)))
        for r in responses:
            await r.aread()
        await asyncio.sleep(0.2)
        after_burst = sockets() - base
        # Idle more than one whole second is past the age: closed within about two.
        await asyncio.sleep(3.5)
        after_idle = sockets() - base
        timers = [h for h in loop._scheduled if not h.cancelled()]
        print(after_burst, after_idle, len(timers))

asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
"""


@pytest.mark.parametrize("count, cap, kept", [(400, 0, 100), (60, 10, 10)])
def test_a_burst_leaves_at_most_the_cap_and_idle_connections_close(threaded_server, count, cap, kept):
    # Every answer waits a second before its headers: the requests all run at once, each
    # on a connection of its own.
    threaded_server.route("GET", "/n", body=b"x", delay=1.0)
    out = subprocess.run([sys.executable, "-c", CHILD, threaded_server.url + "/n", str(count), str(cap)],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    after_burst, after_idle, timers = map(int, out.stdout.split())
    assert len({r.peer for r in threaded_server.requests}) == count
    assert 0 < after_burst <= kept
    assert after_idle == 0 and timers == 0


@pytest.mark.parametrize("name", ["MAX_IDLE_CONNECTIONS", "IDLE_CONNECTION_TIMEOUT"])
@pytest.mark.parametrize("value", [0, -3, 2.5, "10", True])
async def test_a_bad_setting_fails_the_request_clearly(fake_server, monkeypatch, name, value):
    assert getattr(_http, name) == {"MAX_IDLE_CONNECTIONS": 100, "IDLE_CONNECTION_TIMEOUT": 30}[name]
    monkeypatch.setattr(_http, name, value)
    fake_server.route("GET", "/x", body="x")
    async with _http.AsyncClient() as client:
        with pytest.raises(ValueError, match=f"^{name} must be a positive integer$"):
            await client.request("GET", fake_server.url + "/x")
    with _http.Client() as client:
        with pytest.raises(ValueError, match=f"^{name} must be a positive integer$"):
            client.request("GET", fake_server.url + "/x")
