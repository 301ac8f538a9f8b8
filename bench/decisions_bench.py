"""Decision-model benchmark: our OpenAI and TypeSafe decision invokers (the whole
`invoke`: option merging, attachment checks, span, retry, request, parsing into a
DMOutput) against the provider packages' own calls alone (`openai`'s
`decisions.create`, typesafe-sdk's `system_one`) on the same local fake server.

The server (tests/fakes' FakeServer in a few forked processes sharing one socket) answers
the published wire formats with three typed answers. Each client runs in a fresh process,
so CPU seconds and memory are its own:
  - calls one at a time and 100 in flight: CPU per call, calls per second;
  - 100 and 1,000 calls in flight on a slow server: memory they add (peak RSS). The
    typesafe-sdk keeps at most 100 connections and queues the other calls; we open one
    connection per call in flight.

    PYTHONPATH=build/dev/python .venv/bin/python bench/decisions_bench.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import resource
import sys
from pathlib import Path

from forked_servers import forked_servers, run_child
from whole_call_bench import rss_mb, run_in_flight

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

FAST, SLOW = "/fast", "/slow"
SLOW_DELAY = 0.5
SERVER_PROCESSES = 4
SIZES = {"full": dict(calls_1=400, calls_100=3000), "quick": dict(calls_1=40, calls_100=300)}
# Calls in flight for the memory runs: 100 (the typesafe-sdk's connection pool), 1,000.
OPEN_CALLS = (100, 1000)
# Seconds a call of a memory run may take; calls that fail are counted and reported.
MEMORY_CALL_LIMIT = 20.0
APIS = ("openai", "typesafe")
STATE = "I was charged twice for the same order and nobody answers my emails."


def replies():
    from fakes import decisions as wire

    openai_reply = wire.decision(wire.predicate("billing"), wire.choice("tone", "angry", 0.9, (("calm", 0.1), ("angry", 0.9))),
                                 wire.score("urgency", 1.7, 0.8, (("can wait", 0.1), ("this week", 0.1), ("today", 0.8))))
    typesafe_reply = wire.system_one({"billing": wire.noul_answer(), "tone": wire.choice_answer("angry", 0.9),
                                      "urgency": wire.score_answer()})
    return {wire.OPENAI_PATH: openai_reply, wire.SYSTEM_ONE_PATH: typesafe_reply}


def serve(sock) -> None:
    from aiohttp import web

    from fakes.http_server import FakeServer

    server = FakeServer()
    for path, reply in replies().items():
        server.route("POST", FAST + path, json=reply)
        server.route("POST", SLOW + path, json=reply, delay=SLOW_DELAY)
    server.requests = type("Forget", (list,), {"append": lambda self, item: None})()

    async def main():
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", server._handle)
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        await web.SockSite(runner, sock, backlog=4096).start()
        await asyncio.Event().wait()

    asyncio.run(main())


# --- clients -----------------------------------------------------------------------


def ours(api: str, base: str, timeout: float | None = None):
    """(call, close) for our invoker of `api` at `base`; `timeout` bounds each call."""
    from ravu_inference.dm_invoker import OpenAIDMInvoker, TypeSafeDMInvoker
    from ravu_inference.schema import DMQuestion

    questions = {"billing": DMQuestion.noul("Is this about billing?"),
                 "tone": DMQuestion.choice("What is the tone?", {"calm": None, "angry": None}),
                 "urgency": DMQuestion.score("How urgent is it?", ["can wait", "this week", "today"])}
    common = {"client_config": {"lifecycle": "persistent"}, "retry_config": {"timeout": timeout}}
    if api == "openai":
        invoker = OpenAIDMInvoker("gpt-6-luna", api_key="sk-bench", model_kwargs={"base_url": base + "/v1"}, **common)
    else:
        invoker = TypeSafeDMInvoker("jev-1", api_key="ts-bench", model_kwargs={"base_url": base}, **common)

    async def call():
        out = await invoker.invoke(STATE, questions)
        assert len(out.answers) == 3

    return call, invoker.release_resources


def sdk(api: str, base: str, timeout: float | None = None):
    """(call, close) for the provider package's own client of `api`; `timeout` bounds each call."""
    if api == "openai":
        from openai import AsyncOpenAI

        client = AsyncOpenAI(api_key="sk-bench", base_url=base + "/v1", max_retries=0, timeout=timeout)
        questions = [{"name": "billing", "type": "predicate", "instructions": "Is this about billing?"},
                     {"name": "tone", "type": "choice", "instructions": "What is the tone?",
                      "choices": [{"value": "calm"}, {"value": "angry"}]},
                     {"name": "urgency", "type": "score", "instructions": "How urgent is it?",
                      "levels": [{"label": "can wait"}, {"label": "this week"}, {"label": "today"}]}]

        async def call():
            r = await client.decisions.create(model="gpt-6-luna", input=STATE, questions=questions)
            assert len(r.answers) == 3

        return call, client.close
    import typesafe_sdk as ts

    client = ts.AsyncTypeSafeClient(api_key="ts-bench", base_url=base, model="jev-1", compression=False,
                                    retry=ts.RetryPolicy(max_retries=0), timeout=timeout or 300.0)
    questions = {"billing": ts.Noul(instructions="Is this about billing?"),
                 "tone": ts.Choice(instructions="What is the tone?", criteria={"calm": None, "angry": None}),
                 "urgency": ts.Score(instructions="How urgent is it?", criteria=["can wait", "this week", "today"])}

    async def call():
        r = await client.system_one(STATE, questions)
        assert len(r.answers) == 3

    return call, client.aclose


CLIENTS = {"ours": ours, "sdk": sdk}


async def measure(client: str, api: str, url: str, size: dict) -> dict:
    call, close = CLIENTS[client](api, url + FAST)
    for _ in range(20):  # connections and caches warm
        await call()
    out = {}
    for n in (1, 100):
        count = size[f"calls_{n}"]
        wall, cpu = await run_in_flight(call, count, n)
        out[f"cpu_{n}"], out[f"calls_s_{n}"] = cpu / count, count / wall
    await close()
    return out


async def measure_memory(client: str, api: str, url: str, count: int) -> dict:
    call, close = CLIENTS[client](api, url + SLOW, timeout=MEMORY_CALL_LIMIT)
    await call()
    before = rss_mb()
    done = await asyncio.gather(*(call() for _ in range(count)), return_exceptions=True)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    await close()
    return {f"mb_{count}": peak - before, f"failed_{count}": sum(isinstance(d, BaseException) for d in done)}


def child(*argv: str) -> dict:
    return run_child(__file__, *argv)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a small run, to check that it works")
    parser.add_argument("--client")
    parser.add_argument("--api")
    parser.add_argument("--url")
    parser.add_argument("--size", default="full")
    parser.add_argument("--memory", type=int, default=0, help="calls in flight for a memory run")
    args = parser.parse_args()
    if args.client:
        run = (measure_memory(args.client, args.api, args.url, args.memory) if args.memory
               else measure(args.client, args.api, args.url, SIZES[args.size]))
        print(json.dumps(asyncio.run(run)))
        return
    size = "quick" if args.quick else "full"
    results = {}
    with forked_servers(serve, SERVER_PROCESSES) as url:
        for api in APIS:
            for client in CLIENTS:
                common = ["--client", client, "--api", api, "--url", url, "--size", size]
                results[api, client] = child(*common)
                for count in OPEN_CALLS:
                    results[api, client].update(child(*common, "--memory", str(count)))
    print("Three typed answers per call on a local server.")
    print("| API | client | CPU/call µs (1 / 100 in flight) | calls/s (1 / 100) | MB for 100 / 1,000 in flight |")
    print("|---|---|---|---|---|")
    for (api, client), r in results.items():
        print(f"| {api} | {client} | {r['cpu_1'] * 1e6:.0f} / {r['cpu_100'] * 1e6:.0f} "
              f"| {r['calls_s_1']:.0f} / {r['calls_s_100']:.0f} | {r['mb_100']:.1f} / {r['mb_1000']:.1f} |")
    print("\n| API | sdk ÷ ours: CPU/call (1 / 100) | memory (100 / 1,000) |")
    print("|---|---|---|")
    for api in APIS:
        o, s = results[api, "ours"], results[api, "sdk"]
        print(f"| {api} | {s['cpu_1'] / o['cpu_1']:.1f}x / {s['cpu_100'] / o['cpu_100']:.1f}x "
              f"| {s['mb_100'] / max(o['mb_100'], 0.1):.1f}x / {s['mb_1000'] / max(o['mb_1000'], 0.1):.1f}x |")
    failed = {key: [r[f"failed_{n}"] for n in OPEN_CALLS] for key, r in results.items() if any(r[f"failed_{n}"] for n in OPEN_CALLS)}
    if failed:
        print(f"\nCalls of the memory runs that failed within {MEMORY_CALL_LIMIT:.0f} s (100 / 1,000 in flight): {failed}")


if __name__ == "__main__":
    main()
