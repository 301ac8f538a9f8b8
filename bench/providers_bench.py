"""Provider stream parsing: CPU per streamed event, ours against the usual Python ways.

One recorded Responses stream (tests/fakes/recorded, 184 events of a web-search
answer), repeated to a long stream, parsed in one run by:
  ours, C++       SSE decode and simdjson parse per event, read from C++ (what our
                  invokers do); no Python object per event
  ours, Python    the same stream iterated from Python: one wire object per event
  json+pydantic   SSE split in Python, json.loads and a pydantic model per event
  openai          the `openai` package's own stream parsing (AsyncOpenAI against a
                  local server), in its own virtual environment (build/bench-peers);
                  compared with our AsyncOpenAI against the same server
The first three read the same bytes from memory, so the transport is not measured.

    PYTHONPATH=build/dev/python .venv/bin/python bench/providers_bench.py
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
RECORDED = ROOT / "tests" / "fakes" / "recorded" / "openai-responses" / "openai-web-search-tool.1.chunks.txt"
REPEATS = 40
PEERS = ROOT / "build" / "bench-peers"


def stream_bytes() -> tuple[bytes, int]:
    events = [line for line in RECORDED.read_text().splitlines() if line.strip()]
    block = "".join(f"event: {json.loads(e)['type']}\ndata: {e}\n\n" for e in events).encode()
    return block * REPEATS, len(events) * REPEATS


class MemoryResponse:
    """An httpx-style streamed response over bytes in memory."""

    def __init__(self, body: bytes, chunk: int = 16384):
        self.body, self.chunk = body, chunk

    async def aiter_bytes(self):
        for i in range(0, len(self.body), self.chunk):
            yield self.body[i : i + self.chunk]

    async def aclose(self):
        pass


def cpu(fn) -> float:
    best = float("inf")
    for _ in range(5):
        start = time.process_time()
        asyncio.run(fn())
        best = min(best, time.process_time() - start)
    return best


def in_memory(body: bytes, n: int) -> dict[str, float]:
    from pydantic import BaseModel, ConfigDict

    from ravu_inference._providers import _client

    async def ours_cpp():
        count, _, _ = await _client._consume(_client.AsyncStream(MemoryResponse(body)))
        assert count == n

    async def ours_python():
        count = 0
        async for event in _client.AsyncStream(MemoryResponse(body)):
            event.type
            count += 1
        assert count == n

    class Event(BaseModel):
        model_config = ConfigDict(extra="allow")
        type: str
        sequence_number: int
        item_id: str | None = None
        output_index: int | None = None
        delta: str | None = None
        item: dict | None = None
        response: dict | None = None

    async def json_pydantic():
        count, buffer = 0, b""
        async for chunk in MemoryResponse(body).aiter_bytes():
            buffer += chunk
            *blocks, buffer = buffer.split(b"\n\n")
            for block in blocks:
                data = [line[6:] for line in block.split(b"\n") if line.startswith(b"data: ")]
                Event.model_validate(json.loads(b"\n".join(data)))
                count += 1
        assert count == n

    return {name: cpu(fn) / n * 1e6 for name, fn in
            [("ours, C++", ours_cpp), ("ours, Python", ours_python), ("json+pydantic", json_pydantic)]}


# --- against the openai package, on a local server ------------------------------------

SERVER = """
import asyncio, sys
from aiohttp import web
body = open(sys.argv[1], "rb").read()
async def handler(request):
    await request.read()
    r = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await r.prepare(request)
    for i in range(0, len(body), 16384):
        await r.write(body[i:i + 16384])
    await r.write_eof()
    return r
app = web.Application()
app.router.add_post("/v1/responses", handler)
web.run_app(app, host="127.0.0.1", port=int(sys.argv[2]), print=lambda *a: print("ready", flush=True))
"""

CLIENT = """
import asyncio, sys, time
from {module} import AsyncOpenAI
async def main():
    async with AsyncOpenAI(api_key="k", base_url=sys.argv[1], max_retries=0) as client:
        best = float("inf")
        for _ in range(5):
            start = time.process_time()
            count = 0
            async for event in await client.responses.create(model="m", input="x", stream=True):
                event.type
                count += 1
            best = min(best, time.process_time() - start)
    print(best, count)
asyncio.run(main())
"""


def against_openai(body: bytes, n: int) -> dict[str, float] | None:
    python = PEERS / "bin" / "python"
    if not python.exists() or subprocess.run([python, "-c", "import openai"], capture_output=True).returncode:
        print(f"  (the openai package is not installed in {PEERS}: python3 -m venv {PEERS} && "
              f"{PEERS}/bin/pip install openai)")
        return None
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    path = ROOT / "build" / "bench-stream.sse"
    path.write_bytes(body)
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(path), str(port)], stdout=subprocess.PIPE, text=True)
    try:
        server.stdout.readline()
        url = f"http://127.0.0.1:{port}/v1"
        results = {}
        for name, exe, module in [("ours, AsyncOpenAI", sys.executable, "ravu_inference._providers.openai_client"),
                                  ("openai, AsyncOpenAI", str(python), "openai")]:
            out = subprocess.run([exe, "-c", CLIENT.format(module=module), url], capture_output=True, text=True,
                                 env={**os.environ, "PYTHONPATH": os.environ.get("PYTHONPATH", "")} if exe == sys.executable
                                 else {k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
            if out.returncode:
                raise RuntimeError(out.stderr)
            seconds, count = out.stdout.split()
            assert int(count) == n
            results[name] = float(seconds) / n * 1e6
        return results
    finally:
        server.terminate()
        server.wait()


def main() -> None:
    body, n = stream_bytes()
    print(f"{n} events, {len(body) / n:.0f} bytes each on average; CPU µs per event, best of 5")
    memory = in_memory(body, n)
    for name, us in memory.items():
        print(f"  {name:22s} {us:8.2f}   x{memory['json+pydantic'] / us:6.1f} less than json+pydantic")
    peers = against_openai(body, n)
    if peers:
        for name, us in peers.items():
            print(f"  {name:22s} {us:8.2f}   x{peers['openai, AsyncOpenAI'] / us:6.1f} less than openai")


if __name__ == "__main__":
    main()
