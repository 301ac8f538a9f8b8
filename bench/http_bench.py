"""HTTP transport benchmark: our client against httpx and aiohttp on one local server.

Each client runs in a fresh process (so CPU seconds and peak memory are its own)
against the same aiohttp server processes on 127.0.0.1:
  - 10,000 small JSON requests, 100 in flight at a time;
  - 1,000 concurrent server-sent event streams of 20 events each.
Prints requests (or streams) per second and CPU seconds of each phase, peak RSS, and
ratios to httpx.

    PYTHONPATH=build/dev/python .venv/bin/python bench/http_bench.py
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import socket
import subprocess
import sys
import time

from forked_servers import forked_servers

REQUESTS = 10_000
IN_FLIGHT = 100
STREAMS = 1_000
EVENTS = 20
SERVER_PROCESSES = 4
PAYLOAD = json.dumps({"id": "x" * 16, "choices": [{"text": "hello world", "index": 0}]}).encode()
EVENT = b'data: {"delta": "token"}\n\n'


# --- server ------------------------------------------------------------------------


def serve(sock: socket.socket) -> None:
    from aiohttp import web

    async def small(request):
        await request.read()
        return web.Response(body=PAYLOAD, content_type="application/json")

    async def events(request):
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        for _ in range(EVENTS):
            await response.write(EVENT)
            await asyncio.sleep(0.01)
        await response.write(b"data: [DONE]\n\n")
        return response

    app = web.Application()
    app.router.add_post("/v1/small", small)
    app.router.add_get("/v1/events", events)
    web.run_app(app, sock=sock, print=None, access_log=None, backlog=4096)


# --- clients -----------------------------------------------------------------------


async def run_ours(url: str) -> dict:
    from ravu_inference import _http

    async with _http.AsyncClient() as client:  # no pool limit to set

        async def worker(n):
            for _ in range(n):
                r = await client.request("POST", url + "/v1/small", json_text='{"prompt": "hi"}')
                assert r.status_code == 200 and len(r.content) == len(PAYLOAD)

        async def stream():
            r = await client.request("GET", url + "/v1/events", stream=True)
            return sum([1 async for _ in r.aiter_sse()])

        return await measure(worker, stream)


async def run_httpx(url: str) -> dict:
    import httpx

    # A pool as large as the concurrency of each phase (httpcore scans its pool per request).
    requests_client = httpx.AsyncClient(limits=httpx.Limits(max_connections=IN_FLIGHT), timeout=60)
    streams_client = httpx.AsyncClient(limits=httpx.Limits(max_connections=STREAMS), timeout=60)
    async with requests_client, streams_client:

        async def worker(n):
            for _ in range(n):
                r = await requests_client.post(
                    url + "/v1/small", content=b'{"prompt": "hi"}', headers={"Content-Type": "application/json"}
                )
                assert r.status_code == 200 and len(r.content) == len(PAYLOAD)

        async def stream():
            async with streams_client.stream("GET", url + "/v1/events") as r:
                return sum([1 async for line in r.aiter_lines() if line.startswith("data:")])

        return await measure(worker, stream)


async def run_aiohttp(url: str) -> dict:
    import aiohttp

    connector = aiohttp.TCPConnector(limit=0)
    async with aiohttp.ClientSession(connector=connector) as session:

        async def worker(n):
            for _ in range(n):
                async with session.post(
                    url + "/v1/small", data=b'{"prompt": "hi"}', headers={"Content-Type": "application/json"}
                ) as r:
                    body = await r.read()
                    assert r.status == 200 and len(body) == len(PAYLOAD)

        async def stream():
            async with session.get(url + "/v1/events") as r:
                return sum([1 async for line in r.content if line.startswith(b"data:")])

        return await measure(worker, stream)


async def measure(worker, stream) -> dict:
    await worker(10)  # connections and caches warm
    wall, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(*(worker(REQUESTS // IN_FLIGHT) for _ in range(IN_FLIGHT)))
    result = {"rps": REQUESTS / (time.perf_counter() - wall), "req_cpu": time.process_time() - cpu}
    wall, cpu = time.perf_counter(), time.process_time()
    counts = await asyncio.gather(*(stream() for _ in range(STREAMS)))
    result.update(sps=STREAMS / (time.perf_counter() - wall), sse_cpu=time.process_time() - cpu)
    assert counts == [EVENTS + 1] * STREAMS, counts[:3]
    return result


def client_main(name: str, url: str) -> None:
    runner = {"ours": run_ours, "httpx": run_httpx, "aiohttp": run_aiohttp}[name]
    result = asyncio.run(runner(url))
    result["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(result))


# --- driver ------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--client")
    parser.add_argument("--url")
    args = parser.parse_args()
    if args.client:
        return client_main(args.client, args.url)

    results = {}
    with forked_servers(serve, SERVER_PROCESSES) as url:
        for name in ("ours", "httpx", "aiohttp"):
            out = subprocess.run(
                [sys.executable, __file__, "--client", name, "--url", url],
                check=True, capture_output=True, text=True, env=os.environ,
            ).stdout
            results[name] = json.loads(out.strip().splitlines()[-1])
    base = results["httpx"]
    print(f"{REQUESTS} requests ({IN_FLIGHT} in flight), then {STREAMS} concurrent SSE streams of {EVENTS} events")
    print(f"{'client':<9}{'req/s':>8}{'CPU s':>7}{'streams/s':>11}{'CPU s':>7}{'peak MB':>9}   "
          f"vs httpx: {'req/s':>6}{'CPU/req':>9}{'streams/s':>11}{'CPU/stream':>12}{'peak MB':>9}")
    for name, r in results.items():
        print(f"{name:<9}{r['rps']:>8.0f}{r['req_cpu']:>7.2f}{r['sps']:>11.0f}{r['sse_cpu']:>7.2f}"
              f"{r['rss_mb']:>9.0f}   {'':>9} {r['rps'] / base['rps']:>5.2f}x"
              f"{r['req_cpu'] / base['req_cpu']:>8.2f}x{r['sps'] / base['sps']:>10.2f}x"
              f"{r['sse_cpu'] / base['sse_cpu']:>11.2f}x{r['rss_mb'] / base['rss_mb']:>8.2f}x")


if __name__ == "__main__":
    main()
