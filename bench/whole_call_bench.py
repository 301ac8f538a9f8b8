"""Whole-call benchmark: our OpenAI Responses and Chat Completions invokers against the
`openai` package's `AsyncOpenAI` (`responses.create`, `chat.completions.create`) on the
same local recorded-reply server, then a short run against the real local model.

The server (tests/fakes' FakeServer in a few forked processes sharing one socket)
replays recorded provider replies: a whole reply, or its stream of a few hundred SSE
events. Each client runs in a fresh process, so CPU seconds and memory are its own:
  - non-streamed calls one at a time and 50 in flight: CPU per call, calls per second;
  - bulk streams (sent as fast as the server writes, so many events arrive per read),
    one at a time and 50 in flight: CPU per event, streams per second;
  - paced streams (one event every 2 ms, as a model sends tokens), one and 50 in flight:
    CPU per event;
  - 1,000 streaming calls held at once (the reply in 50 chunks 80 ms apart): the RSS each
    call in flight adds (peak RSS growth divided by the calls held).
Ours runs the whole invocation (input processing, request, parsing into an LMOutput,
events through the output chain to an event emitter) with the default client
configuration (a client object per call) and, as "ours (persistent)", with one client
kept for the invoker; the SDK parses into its typed response and event records. The `openai` package is installed for the benchmark only,
into build/bench-deps, appended to `sys.path` after the project's own packages (never
installed into the project's environment).

    PYTHONPATH=build/dev/python .venv/bin/python bench/whole_call_bench.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import json
import os
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

from forked_servers import forked_servers

ROOT = Path(__file__).resolve().parents[1]
DEPS = ROOT / "build" / "bench-deps"
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "scripts"))

# The recorded replies: a Responses answer of 373 streamed events (an MCP call and a long
# text) and a Chat Completions answer of 303 chunks.
APIS = {
    "responses": ("openai_responses", "openai-mcp-tool.1.json", "openai-mcp-tool.1.chunks.txt", "/v1/responses"),
    "chat": ("openai_chat_completions", "openai-text.json", "openai-text.chunks.txt", "/v1/chat/completions"),
}
# Paths under which the server answers: a whole reply, a stream sent as fast as it
# goes, a stream paced as tokens are, a stream held open long enough that 1,000 of them
# are in flight at once.
WHOLE, STREAM, PACED, HELD = "/whole", "/stream", "/paced", "/held"
PACED_PAUSE = 0.002
HELD_CHUNKS, HELD_PAUSE = 50, 0.08
MANY = 50  # calls in flight
SERVER_PROCESSES = 4
REAL_MODEL_TOKENS = 32
SIZES = {"full": dict(calls_1=400, calls_many=3000, streams_1=40, streams_many=400, paced_1=6, paced_many=100,
                      held=1000),
         "quick": dict(calls_1=40, calls_many=300, streams_1=5, streams_many=50, paced_1=1, paced_many=50,
                       held=100)}


def fake(api: str):
    return importlib.import_module(f"fakes.{APIS[api][0]}")


def recorded(api: str) -> tuple[dict, list[str]]:
    _, whole, chunks, _ = APIS[api]
    helper = fake(api)
    lines = helper.recorded_events(chunks) if api == "responses" else helper.recorded_chunks(chunks)
    return helper.recorded_reply(whole), lines


def events_per_stream(api: str) -> int:
    return len(recorded(api)[1])


# --- server ------------------------------------------------------------------------


def serve(sock: socket.socket) -> None:
    from aiohttp import web

    from fakes.http_server import FakeServer, sse_text

    server = FakeServer()
    for api in APIS:
        helper = fake(api)
        reply, lines = recorded(api)
        path = APIS[api][3]
        events = helper.sse(lines)
        server.route("POST", WHOLE + path, json=reply)
        server.route("POST", STREAM + path, sse=events)
        server.route("POST", PACED + path, sse=events, pause=PACED_PAUSE)
        blocks = [sse_text(e) for e in events]
        step = -(-len(blocks) // HELD_CHUNKS)
        chunks = [b"".join(blocks[i:i + step]) for i in range(0, len(blocks), step)]
        server.route("POST", HELD + path, chunks=chunks, pause=HELD_PAUSE,
                     headers={"Content-Type": "text/event-stream"})
    # Requests are not kept: the benchmark sends hundreds of thousands.
    server.requests = type("Forget", (list,), {"append": lambda self, item: None})()

    async def main():
        app = web.Application(client_max_size=1 << 30)
        app.router.add_route("*", "/{tail:.*}", server._handle)
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        await web.SockSite(runner, sock, backlog=4096).start()
        await asyncio.Event().wait()

    asyncio.run(main())


# --- clients -----------------------------------------------------------------------

PROMPT = "Say hello."


def limit_of(api: str, max_tokens: int | None) -> dict:
    if max_tokens is None:
        return {}
    return {"max_output_tokens" if api == "responses" else "max_tokens": max_tokens}


def ours(api: str, base: str, key: str = "sk-bench", model: str = "gpt-bench", max_tokens: int | None = None,
         persistent: bool = False):
    """(call, stream, close, events seen) for our invoker of `api` at `base`: with the
    default client configuration (a client per call), or one client kept throughout."""
    from ravu_core import EventEmitter
    from ravu_inference import lm_invoker
    from ravu_inference.schema import ClientConfig, ClientLifecycle

    cls = lm_invoker.OpenAILMInvoker if api == "responses" else lm_invoker.OpenAIChatCompletionsLMInvoker
    config = {"client_config": ClientConfig(lifecycle=ClientLifecycle.PERSISTENT)} if persistent else {}
    invoker = cls(model, api_key=key, base_url=base, default_hyperparameters=limit_of(api, max_tokens), **config)
    seen = [0]

    def handler(event):
        seen[0] += 1

    emitter = EventEmitter([handler])

    async def call():
        out = await invoker.invoke(PROMPT)
        assert out.text

    async def stream():
        out = await invoker.invoke(PROMPT, event_emitter=emitter)
        assert out.text

    return call, stream, invoker.release_resources, seen


def sdk(api: str, base: str, key: str = "sk-bench", model: str = "gpt-bench", max_tokens: int | None = None):
    """(call, stream, close, events seen) for the `openai` package's client of `api`."""
    sys.path.append(str(DEPS))
    from openai import AsyncOpenAI

    # A generous limit: 1,000 connections opened at once may wait for the server's accept.
    client = AsyncOpenAI(api_key=key, base_url=base, max_retries=0, timeout=120.0)
    seen = [0]
    messages = [{"role": "user", "content": PROMPT}]
    limit = limit_of(api, max_tokens)

    if api == "responses":
        async def call():
            r = await client.responses.create(model=model, input=PROMPT, **limit)
            assert r.output_text

        async def stream():
            text = None
            async for event in await client.responses.create(model=model, input=PROMPT, stream=True, **limit):
                seen[0] += 1
                if event.type == "response.completed":
                    text = event.response.output_text
            assert text
    else:
        async def call():
            r = await client.chat.completions.create(model=model, messages=messages, **limit)
            assert r.choices[0].message.content

        async def stream():
            parts = []
            async for chunk in await client.chat.completions.create(model=model, messages=messages, stream=True,
                                                                    stream_options={"include_usage": True}, **limit):
                seen[0] += 1
                if chunk.choices and chunk.choices[0].delta.content:
                    parts.append(chunk.choices[0].delta.content)
            assert parts

    return call, stream, client.close, seen


CLIENTS = {"ours": ours, "ours (persistent)": lambda *a, **k: ours(*a, **k, persistent=True), "openai": sdk}


async def run_in_flight(fn, count: int, in_flight: int) -> tuple[float, float]:
    """Runs `fn` `count` times, `in_flight` at a time: (wall seconds, CPU seconds)."""
    left = [count]

    async def worker():
        while left[0] > 0:
            left[0] -= 1
            await fn()

    wall, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(*(worker() for _ in range(min(in_flight, count))))
    return time.perf_counter() - wall, time.process_time() - cpu


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


async def measure(client: str, api: str, url: str, size: dict) -> dict:
    events = events_per_stream(api)
    call, stream, close, _ = CLIENTS[client](api, url + WHOLE + "/v1")
    _, streamed, close_stream, _ = CLIENTS[client](api, url + STREAM + "/v1")
    _, paced, close_paced, _ = CLIENTS[client](api, url + PACED + "/v1")
    for _ in range(20):  # connections and caches warm
        await call()
        await streamed()
    out = {}
    for n, name in ((1, "1"), (MANY, "many")):
        count = size[f"calls_{name}"]
        wall, cpu = await run_in_flight(call, count, n)
        out[f"call_cpu_{name}"], out[f"calls_s_{name}"] = cpu / count, count / wall
        count = size[f"streams_{name}"]
        wall, cpu = await run_in_flight(streamed, count, n)
        out[f"event_cpu_{name}"], out[f"streams_s_{name}"] = cpu / (count * events), count / wall
        count = size[f"paced_{name}"]
        wall, cpu = await run_in_flight(paced, count, n)
        out[f"paced_cpu_{name}"] = cpu / (count * events)
    await close()
    await close_stream()
    await close_paced()
    return out


async def measure_memory(client: str, api: str, url: str, size: dict) -> dict:
    _, stream, close, seen = CLIENTS[client](api, url + HELD + "/v1")
    await stream()
    before = rss_mb()
    count = size["held"]
    await asyncio.gather(*(stream() for _ in range(count)))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    await close()
    return {"held_kb": (peak - before) * 1024 / count}


def client_main(args) -> None:
    size = SIZES[args.size]
    runner = measure_memory if args.memory else measure
    print(json.dumps(asyncio.run(runner(args.client, args.api, args.url, size))))


# --- the real model --------------------------------------------------------------


async def real_model_run(server, calls: int) -> dict:
    out = {}
    base = server.base_url
    for api in APIS:
        for client in CLIENTS:
            call, stream, close, _ = CLIENTS[client](api, base, key=server.api_key, model=server.model,
                                                     max_tokens=REAL_MODEL_TOKENS)
            await call()  # the prompt is cached from here on, for every client alike
            wall, cpu = await run_in_flight(call, calls, 1)
            swall, scpu = await run_in_flight(stream, calls, 1)
            out[f"{client} {api}"] = (wall / calls, cpu / calls, swall / calls, scpu / calls)
            await close()
    return out


def real_model_main(calls: int) -> None:
    from local_model import start_local_model

    with start_local_model(api_key="sk-local-bench") as server:
        print(json.dumps(asyncio.run(real_model_run(server, calls))))


# --- driver ------------------------------------------------------------------------


def ensure_sdk() -> None:
    probe = [sys.executable, "-c", f"import sys; sys.path.append({str(DEPS)!r}); import openai"]
    if subprocess.run(probe, capture_output=True).returncode == 0:
        return
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", str(DEPS), "openai>=1.60,<4"],
                   check=True)


def child(*argv: str) -> dict:
    done = subprocess.run([sys.executable, __file__, *argv], capture_output=True, text=True, env=os.environ)
    if done.returncode:
        sys.exit(f"{' '.join(argv)} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a small run, to check that it works")
    parser.add_argument("--client")
    parser.add_argument("--api")
    parser.add_argument("--url")
    parser.add_argument("--size", default="full")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--real-model", type=int, default=0)
    args = parser.parse_args()
    if args.real_model:
        return real_model_main(args.real_model)
    if args.client:
        return client_main(args)

    ensure_sdk()
    size = "quick" if args.quick else "full"
    results: dict[tuple[str, str], dict] = {}
    with forked_servers(serve, SERVER_PROCESSES) as url:
        for api in APIS:
            for client in CLIENTS:
                common = ["--client", client, "--api", api, "--url", url, "--size", size]
                results[api, client] = {**child(*common), **child(*common, "--memory")}
    real = child("--real-model", "3" if args.quick else "10")
    report(results, real, SIZES[size])


def report(results: dict, real: dict, size: dict) -> None:
    print(f"Recorded replies on a local server; streams of {events_per_stream('responses')} (Responses) and "
          f"{events_per_stream('chat')} (Chat Completions) events; paced: one event every "
          f"{PACED_PAUSE * 1e3:.0f} ms; held: {size['held']} calls in flight, {HELD_CHUNKS} chunks "
          f"{HELD_PAUSE * 1e3:.0f} ms apart.")
    head = (f"| API | client | CPU/call µs (1 / {MANY} in flight) | calls/s (1 / {MANY}) "
            f"| CPU/event µs, bulk (1 / {MANY}) | streams/s, bulk (1 / {MANY}) | CPU/event µs, paced (1 / {MANY}) "
            "| RSS per streaming call in flight |")
    print(head)
    print("|" + "---|" * 8)
    for (api, client), r in results.items():
        print(f"| {api} | {client} | {r['call_cpu_1'] * 1e6:.0f} / {r['call_cpu_many'] * 1e6:.0f} "
              f"| {r['calls_s_1']:.0f} / {r['calls_s_many']:.0f} "
              f"| {r['event_cpu_1'] * 1e6:.1f} / {r['event_cpu_many'] * 1e6:.1f} "
              f"| {r['streams_s_1']:.1f} / {r['streams_s_many']:.1f} "
              f"| {r['paced_cpu_1'] * 1e6:.1f} / {r['paced_cpu_many'] * 1e6:.1f} | {r['held_kb']:.0f} KB |")
    print(f"\n| API | client | ours ÷ openai: CPU/call (1 / {MANY}) | CPU/event, bulk (1 / {MANY}) "
          f"| CPU/event, paced (1 / {MANY}) | RSS per call in flight |")
    print("|---|---|---|---|---|---|")
    for api in APIS:
        s = results[api, "openai"]
        for client in CLIENTS:
            if client == "openai":
                continue
            o = results[api, client]
            print(f"| {api} | {client} | {o['call_cpu_1'] / s['call_cpu_1']:.2f} / "
                  f"{o['call_cpu_many'] / s['call_cpu_many']:.2f} "
                  f"| {o['event_cpu_1'] / s['event_cpu_1']:.2f} / {o['event_cpu_many'] / s['event_cpu_many']:.2f} "
                  f"| {o['paced_cpu_1'] / s['paced_cpu_1']:.2f} / {o['paced_cpu_many'] / s['paced_cpu_many']:.2f} "
                  f"| {o['held_kb'] / s['held_kb']:.2f} |")
    print("\nThe real model (SmolLM2-135M on llama.cpp), calls one at a time:")
    print("| client | API | wall per call ms | client CPU per call ms | wall per stream ms | client CPU per stream ms |")
    print("|---|---|---|---|---|---|")
    for name, (wall, cpu, swall, scpu) in real.items():
        client, api = name.rsplit(" ", 1)
        print(f"| {client} | {api} | {wall * 1e3:.0f} | {cpu * 1e3:.2f} | {swall * 1e3:.0f} | {scpu * 1e3:.2f} |")


if __name__ == "__main__":
    main()
