"""OpenAI Responses benchmark: our OpenAILMInvoker against the `openai` package's
`AsyncOpenAI().responses.create`, on one local server.

Each client runs in a fresh process (so CPU seconds and peak memory are its own)
against the same aiohttp server processes on 127.0.0.1:
  - 2,000 non-streamed calls, 50 in flight at a time: CPU per call;
  - 1,000 concurrent streamed calls of 40 text deltas each: CPU per streamed event and
    peak memory.
Ours runs the whole invocation (input processing, request, parsing into an LMOutput,
events through the output chain to an event emitter); the SDK parses into its typed
response and event records. The `openai` package is installed for the benchmark only,
into build/bench-deps (never into the project's environment).

    PYTHONPATH=build/dev/python .venv/bin/python bench/openai_invoker_bench.py
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import os
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

CALLS = 2_000
IN_FLIGHT = 50
STREAMS = 1_000
DELTAS = 40
SERVER_PROCESSES = 4
DEPS = Path(__file__).resolve().parents[1] / "build" / "bench-deps"

USAGE = {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 40,
         "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 52}


def response(text: str, status: str = "completed") -> dict:
    return {
        "id": "resp_bench", "object": "response", "created_at": 1700000000, "status": status,
        "error": None, "incomplete_details": None, "instructions": None, "model": "gpt-bench",
        "output": [{"type": "message", "id": "msg_bench", "status": "completed", "role": "assistant",
                    "content": [{"type": "output_text", "text": text, "annotations": [], "logprobs": []}]}],
        "parallel_tool_calls": True, "tool_choice": "auto", "tools": [], "temperature": 1.0, "top_p": 1.0,
        "usage": USAGE, "metadata": {},
    }


def stream_body() -> bytes:
    words = [f"w{i} " for i in range(DELTAS)]
    events = [
        {"type": "response.created", "sequence_number": 0, "response": {**response(""), "status": "in_progress",
                                                                         "output": [], "usage": None}},
        {"type": "response.output_item.added", "sequence_number": 1, "output_index": 0,
         "item": {"type": "message", "id": "msg_bench", "status": "in_progress", "role": "assistant", "content": []}},
        {"type": "response.content_part.added", "sequence_number": 2, "item_id": "msg_bench", "output_index": 0,
         "content_index": 0, "part": {"type": "output_text", "text": "", "annotations": []}},
    ]
    for i, w in enumerate(words):
        events.append({"type": "response.output_text.delta", "sequence_number": 3 + i, "item_id": "msg_bench",
                       "output_index": 0, "content_index": 0, "delta": w, "logprobs": []})
    text = "".join(words)
    events.append({"type": "response.output_text.done", "sequence_number": 3 + DELTAS, "item_id": "msg_bench",
                   "output_index": 0, "content_index": 0, "text": text, "logprobs": []})
    events.append({"type": "response.completed", "sequence_number": 4 + DELTAS, "response": response(text)})
    return b"".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n".encode() for e in events)


EVENTS_PER_STREAM = DELTAS + 5


# --- server ------------------------------------------------------------------------


def serve(sock: socket.socket) -> None:
    from aiohttp import web

    reply = json.dumps(response("Hello from the benchmark server.")).encode()
    chunks = stream_body().split(b"\n\n")

    async def responses(request):
        body = await request.json()
        if not body.get("stream"):
            return web.Response(body=reply, content_type="application/json")
        out = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await out.prepare(request)
        for i in range(0, len(chunks), 8):
            await out.write(b"".join(c + b"\n\n" for c in chunks[i:i + 8] if c))
            await asyncio.sleep(0.005)
        return out

    app = web.Application()
    app.router.add_post("/v1/responses", responses)
    web.run_app(app, sock=sock, print=None, access_log=None, backlog=4096)


# --- clients -----------------------------------------------------------------------


async def run_ours(url: str) -> dict:
    from ravu_core.event import EventEmitter
    from ravu_inference.lm_invoker import OpenAILMInvoker
    from ravu_inference.schema import ClientConfig, ClientLifecycle

    invoker = OpenAILMInvoker("gpt-bench", api_key="sk-bench", base_url=url + "/v1",
                              client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT))
    seen = [0]

    def handler(event):
        seen[0] += 1

    emitter = EventEmitter([handler])

    async def call():
        out = await invoker.invoke("Say hello.")
        assert out.text

    async def stream():
        out = await invoker.invoke("Say hello.", event_emitter=emitter)
        assert out.text

    result = await measure(call, stream)
    result["events"] = seen[0]
    await invoker.release_resources()
    return result


async def run_sdk(url: str) -> dict:
    sys.path.append(str(DEPS))
    from openai import AsyncOpenAI

    client = AsyncOpenAI(api_key="sk-bench", base_url=url + "/v1", max_retries=0)
    seen = [0]

    async def call():
        r = await client.responses.create(model="gpt-bench", input="Say hello.")
        assert r.output_text

    async def stream():
        text = None
        async for event in await client.responses.create(model="gpt-bench", input="Say hello.", stream=True):
            seen[0] += 1
            if event.type == "response.completed":
                text = event.response.output_text
        assert text

    result = await measure(call, stream)
    result["events"] = seen[0]
    await client.close()
    return result


async def measure(call, stream) -> dict:
    for _ in range(10):  # connections and caches warm
        await call()
    await stream()

    async def worker(n):
        for _ in range(n):
            await call()

    wall, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(*(worker(CALLS // IN_FLIGHT) for _ in range(IN_FLIGHT)))
    result = {"calls_s": CALLS / (time.perf_counter() - wall), "call_cpu": (time.process_time() - cpu) / CALLS}
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    wall, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(*(stream() for _ in range(STREAMS)))
    result.update(streams_s=STREAMS / (time.perf_counter() - wall),
                  event_cpu=(time.process_time() - cpu) / (STREAMS * EVENTS_PER_STREAM))
    result["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    result["rss_before_mb"] = rss_before
    return result


def client_main(name: str, url: str) -> None:
    runner = {"ours": run_ours, "openai": run_sdk}[name]
    print(json.dumps(asyncio.run(runner(url))))


# --- driver ------------------------------------------------------------------------


def ensure_sdk() -> None:
    probe = [sys.executable, "-c", f"import sys; sys.path.append({str(DEPS)!r}); import openai"]
    if subprocess.run(probe, capture_output=True).returncode == 0:
        return
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", str(DEPS), "openai>=1.60,<4"],
                   check=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--client")
    parser.add_argument("--url")
    args = parser.parse_args()
    if args.client:
        return client_main(args.client, args.url)

    ensure_sdk()
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(4096)
    url = "http://127.0.0.1:%d" % sock.getsockname()[1]
    context = multiprocessing.get_context("fork")
    servers = [context.Process(target=serve, args=(sock,), daemon=True) for _ in range(SERVER_PROCESSES)]
    for p in servers:
        p.start()
    time.sleep(1.0)
    results = {}
    try:
        for name in ("ours", "openai"):
            out = subprocess.run([sys.executable, __file__, "--client", name, "--url", url],
                                 check=True, capture_output=True, text=True, env=os.environ).stdout
            results[name] = json.loads(out.strip().splitlines()[-1])
    finally:
        for p in servers:
            p.terminate()
    base = results["openai"]
    print(f"{CALLS} calls ({IN_FLIGHT} in flight), then {STREAMS} concurrent streams of {EVENTS_PER_STREAM} events")
    print(f"{'client':<8}{'calls/s':>9}{'CPU/call µs':>13}{'CPU/event µs':>14}{'peak MB':>9}"
          f"   vs openai: {'CPU/call':>9}{'CPU/event':>10}{'peak MB':>9}")
    for name, r in results.items():
        print(f"{name:<8}{r['calls_s']:>9.0f}{r['call_cpu'] * 1e6:>13.0f}{r['event_cpu'] * 1e6:>14.1f}"
              f"{r['rss_mb']:>9.0f}   {'':>11}{r['call_cpu'] / base['call_cpu']:>8.2f}x"
              f"{r['event_cpu'] / base['event_cpu']:>9.2f}x{r['rss_mb'] / base['rss_mb']:>8.2f}x")


if __name__ == "__main__":
    main()
