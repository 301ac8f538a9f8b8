"""HTTP transport benchmark: our client side by side with aiohttp and httpx.

One run measures each client in fresh processes (so CPU time and memory are its own),
repeated, against the same aiohttp server processes on 127.0.0.1:
  - CPU per request: small JSON POSTs, 100 in flight;
  - CPU per server-sent event on long paced streams (100 streams of 200 events, one
    event per stream every 5 ms) and on bulk streams (events arriving 100 at a time);
  - memory per held stream: 500 streams open at once, each after its first event.
Prints the best and the median of the repeats, and each figure's ratio to aiohttp.

The peers run in a virtual environment of their own (build/bench-peers, made on first
use) with their usual dependencies as pip resolves them; sniffio is added for httpx,
which its users have (without it httpcore fails an import on every call).

    PYTHONPATH=build/dev/python .venv/bin/python bench/http_bench.py [--repeats 5]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

from forked_servers import forked_servers

ROOT = Path(__file__).resolve().parent.parent
PEERS_VENV = ROOT / "build" / "bench-peers"
PEER_PACKAGES = ["aiohttp", "httpx", "sniffio"]

IN_FLIGHT = 100
REQUESTS = {"ours": 20_000, "aiohttp": 10_000, "httpx": 2_000}
PACED_STREAMS, PACED_EVENTS, PACE = 100, 200, 0.005
BULK_STREAMS, BULK_EVENTS, BULK_BATCH = 20, 5_000, 100
HELD_STREAMS = 500
SERVER_PROCESSES = 4
PAYLOAD = json.dumps({"id": "x" * 16, "choices": [{"text": "hello world", "index": 0}]}).encode()
EVENT = b'data: {"choices": [{"delta": {"content": "token"}}]}\n\n'


# --- server ------------------------------------------------------------------------


def serve(sock: socket.socket) -> None:
    from aiohttp import web

    sys.stderr = open(os.devnull, "w")  # disconnects and the final terminate are expected

    async def small(request):
        await request.read()
        return web.Response(body=PAYLOAD, content_type="application/json")

    async def events(request):
        count = int(request.query["n"])
        pace = float(request.query.get("pace", 0))
        batch = int(request.query.get("batch", 1))
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        sent = 0
        while sent < count:
            k = min(batch, count - sent)
            await response.write(EVENT * k)
            sent += k
            if pace:
                await asyncio.sleep(pace)
        await response.write(b"data: [DONE]\n\n")
        return response

    async def hold(request):
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        await response.write(EVENT)
        await asyncio.sleep(120)
        return response

    app = web.Application()
    app.router.add_post("/v1/small", small)
    app.router.add_get("/v1/events", events)
    app.router.add_get("/v1/hold", hold)
    web.run_app(app, sock=sock, print=None, access_log=None, backlog=4096)


# --- clients -----------------------------------------------------------------------
# Each client offers: request() -> None, events(path) -> async iterator of event data,
# hold(path) -> an open stream after its first event (closed by the returned closer).


def sse_data(lines):
    """Event data texts from an async iterator of text lines (the SSE rules that matter here)."""

    async def gen():
        data = []
        async for line in lines:
            if not line:
                if data:
                    yield "\n".join(data)
                    data = []
            elif line.startswith("data:"):
                data.append(line[5:].lstrip(" "))

    return gen()


class Ours:
    async def __aenter__(self):
        from ravu_inference import _http

        self.client = _http.AsyncClient()
        return self

    async def __aexit__(self, *exc):
        await self.client.aclose()

    async def request(self, url):
        r = await self.client.request("POST", url, json_text='{"prompt": "hi"}')
        assert r.status_code == 200 and len(r.content) == len(PAYLOAD)

    async def events(self, url):
        r = await self.client.request("GET", url, stream=True)
        async for e in r.aiter_sse():
            yield e.data

    async def hold(self, url):
        r = await self.client.request("GET", url, stream=True)
        it = r.aiter_sse()
        await it.__anext__()
        return (r, it), r.aclose


class Aiohttp:
    async def __aenter__(self):
        import aiohttp

        self.session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(limit=0))
        return self

    async def __aexit__(self, *exc):
        await self.session.close()

    async def request(self, url):
        async with self.session.post(url, data=b'{"prompt": "hi"}',
                                     headers={"Content-Type": "application/json"}) as r:
            body = await r.read()
            assert r.status == 200 and len(body) == len(PAYLOAD)

    async def events(self, url):
        async with self.session.get(url) as r:

            async def lines():
                async for raw in r.content:
                    yield raw.decode().rstrip("\r\n")

            async for data in sse_data(lines()):
                yield data

    async def hold(self, url):
        r = await self.session.get(url)
        await r.content.readuntil(b"\n\n")

        async def close():
            r.close()

        return r, close


class Httpx:
    async def __aenter__(self):
        import httpx

        # A pool as large as the concurrency (httpcore scans its pool per request).
        self.client = httpx.AsyncClient(limits=httpx.Limits(max_connections=HELD_STREAMS), timeout=120)
        return self

    async def __aexit__(self, *exc):
        await self.client.aclose()

    async def request(self, url):
        r = await self.client.post(url, content=b'{"prompt": "hi"}', headers={"Content-Type": "application/json"})
        assert r.status_code == 200 and len(r.content) == len(PAYLOAD)

    async def events(self, url):
        async with self.client.stream("GET", url) as r:
            async for data in sse_data(r.aiter_lines()):
                yield data

    async def hold(self, url):
        r = await self.client.send(self.client.build_request("GET", url), stream=True)
        lines = r.aiter_lines()
        await lines.__anext__()
        return (r, lines), r.aclose


CLIENTS = {"ours": Ours, "aiohttp": Aiohttp, "httpx": Httpx}


def rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


async def measure(name: str, url: str) -> dict:
    out = {}
    async with CLIENTS[name]() as c:
        # Memory first, while the heap has no free space left by the other phases.
        warm = await asyncio.gather(*(c.hold(url + "/v1/hold") for _ in range(20)))  # allocator warm
        for _, close in warm:
            await close()
        before = rss_kb()
        held = await asyncio.gather(*(c.hold(url + "/v1/hold") for _ in range(HELD_STREAMS)))
        out["kb_per_held_stream"] = (rss_kb() - before) / HELD_STREAMS
        for _, close in held:
            await close()
        del held, warm

        requests = REQUESTS[name]

        async def worker(n):
            for _ in range(n):
                await c.request(url + "/v1/small")

        await asyncio.gather(*(worker(5) for _ in range(IN_FLIGHT)))  # connections and caches warm
        cpu = time.process_time()
        await asyncio.gather(*(worker(requests // IN_FLIGHT) for _ in range(IN_FLIGHT)))
        out["us_per_request"] = (time.process_time() - cpu) / requests * 1e6

        async def count(path):
            n = 0
            async for data in c.events(url + path):
                n += 1
            return n

        for key, streams, path in (
            ("us_per_paced_event", PACED_STREAMS, f"/v1/events?n={PACED_EVENTS}&pace={PACE}"),
            ("us_per_bulk_event", BULK_STREAMS, f"/v1/events?n={BULK_EVENTS}&batch={BULK_BATCH}"),
        ):
            cpu = time.process_time()
            counts = await asyncio.gather(*(count(path) for _ in range(streams)))
            events = sum(counts)
            assert events == streams * (int(path.split("n=")[1].split("&")[0]) + 1), counts[:3]
            out[key] = (time.process_time() - cpu) / events * 1e6

    return out


def client_main(name: str, url: str) -> None:
    print(json.dumps(asyncio.run(measure(name, url))))


# --- driver ------------------------------------------------------------------------


def peers_python() -> str:
    python = PEERS_VENV / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(PEERS_VENV)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", *PEER_PACKAGES], check=True)
    return str(python)


METRICS = [
    ("us_per_request", "CPU µs/request"),
    ("us_per_paced_event", "CPU µs/event, paced"),
    ("us_per_bulk_event", "CPU µs/event, bulk"),
    ("kb_per_held_stream", "KB/held stream"),
]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--client")
    parser.add_argument("--url")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", default="ours,aiohttp,httpx")
    args = parser.parse_args()
    if args.client:
        return client_main(args.client, args.url)

    names = args.only.split(",")
    pythons = {"ours": sys.executable}
    if set(names) - {"ours"}:
        pythons.update(aiohttp=peers_python(), httpx=peers_python())

    runs = {name: [] for name in names}
    with forked_servers(serve, SERVER_PROCESSES) as url:
        for _ in range(args.repeats):
            for name in names:  # interleaved, so drifts of the machine hit every client
                env = dict(os.environ)
                if name != "ours":
                    env.pop("PYTHONPATH", None)
                run = subprocess.run(
                    [pythons[name], __file__, "--client", name, "--url", url],
                    capture_output=True, text=True, env=env,
                )
                if run.returncode:
                    sys.exit(f"{name} failed:\n{run.stderr}")
                runs[name].append(json.loads(run.stdout.strip().splitlines()[-1]))

    print(f"{args.repeats} runs each; best / median; ratio of the medians to aiohttp")
    print(f"{'client':<9}" + "".join(f"{label:>26}" for _, label in METRICS))
    base = {k: statistics.median(r[k] for r in runs["aiohttp"]) for k, _ in METRICS} if "aiohttp" in runs else None
    for name, results in runs.items():
        cells = []
        for key, _ in METRICS:
            values = [r[key] for r in results]
            best, median = min(values), statistics.median(values)
            ratio = f" ({median / base[key]:.2f})" if base and base[key] > 0 else ""
            digits = 2 if median < 10 else 1  # sub-microsecond figures need the second digit
            cells.append(f"{best:.{digits}f} / {median:.{digits}f}{ratio}")
        print(f"{name:<9}" + "".join(f"{c:>26}" for c in cells))


if __name__ == "__main__":
    main()
