"""Decision-model benchmark: our OpenAI and TypeSafe decision invokers (the whole
`invoke`: option merging, attachment checks, span, retry, request, parsing into a
DMOutput) against the provider packages' own calls alone (`openai`'s
`decisions.create`, typesafe-sdk's `system_one`) on the same local fake server.

The server (tests/fakes' FakeServer in a few forked processes sharing one socket) answers
the published wire formats with three typed answers. Each client runs in a fresh process,
so CPU seconds and memory are its own:
  - calls one at a time and 100 in flight: CPU per call, calls per second;
  - 1,000 calls in flight on a slow server: memory they add (peak RSS).

    PYTHONPATH=build/dev/python .venv/bin/python bench/decisions_bench.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

from forked_servers import forked_servers

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

FAST, SLOW = "/fast", "/slow"
SLOW_DELAY = 0.5
SERVER_PROCESSES = 4
SIZES = {"full": dict(calls_1=400, calls_100=3000, open_calls=1000),
         "quick": dict(calls_1=40, calls_100=300, open_calls=100)}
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


def ours(api: str, base: str):
    """(call, close) for our invoker of `api` at `base`."""
    from ravu_inference.dm_invoker import OpenAIDMInvoker, TypeSafeDMInvoker
    from ravu_inference.schema import DMQuestion

    questions = {"billing": DMQuestion.noul("Is this about billing?"),
                 "tone": DMQuestion.choice("What is the tone?", {"calm": None, "angry": None}),
                 "urgency": DMQuestion.score("How urgent is it?", ["can wait", "this week", "today"])}
    persistent = {"lifecycle": "persistent"}
    if api == "openai":
        invoker = OpenAIDMInvoker("gpt-6-luna", api_key="sk-bench", model_kwargs={"base_url": base + "/v1"},
                                  client_config=persistent)
    else:
        invoker = TypeSafeDMInvoker("jev-1", api_key="ts-bench", model_kwargs={"base_url": base}, client_config=persistent)

    async def call():
        out = await invoker.invoke(STATE, questions)
        assert len(out.answers) == 3

    return call, invoker.release_resources


def sdk(api: str, base: str):
    """(call, close) for the provider package's own client of `api`."""
    if api == "openai":
        from openai import AsyncOpenAI

        client = AsyncOpenAI(api_key="sk-bench", base_url=base + "/v1", max_retries=0)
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
                                    retry=ts.RetryPolicy(max_retries=0))
    questions = {"billing": ts.Noul(instructions="Is this about billing?"),
                 "tone": ts.Choice(instructions="What is the tone?", criteria={"calm": None, "angry": None}),
                 "urgency": ts.Score(instructions="How urgent is it?", criteria=["can wait", "this week", "today"])}

    async def call():
        r = await client.system_one(STATE, questions)
        assert len(r.answers) == 3

    return call, client.aclose


CLIENTS = {"ours": ours, "sdk": sdk}


async def run_in_flight(fn, count: int, in_flight: int) -> tuple[float, float]:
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


async def measure_memory(client: str, api: str, url: str, size: dict) -> dict:
    call, close = CLIENTS[client](api, url + SLOW)
    await call()
    before = rss_mb()
    await asyncio.gather(*(call() for _ in range(size["open_calls"])))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    await close()
    return {"mb": peak - before}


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
    args = parser.parse_args()
    if args.client:
        runner = measure_memory if args.memory else measure
        print(json.dumps(asyncio.run(runner(args.client, args.api, args.url, SIZES[args.size]))))
        return
    size = "quick" if args.quick else "full"
    results = {}
    with forked_servers(serve, SERVER_PROCESSES) as url:
        for api in APIS:
            for client in CLIENTS:
                common = ["--client", client, "--api", api, "--url", url, "--size", size]
                results[api, client] = {**child(*common), **child(*common, "--memory")}
    print(f"Three typed answers per call on a local server; memory for {SIZES[size]['open_calls']} calls in flight.")
    print("| API | client | CPU/call µs (1 / 100 in flight) | calls/s (1 / 100) | MB in flight |")
    print("|---|---|---|---|---|")
    for (api, client), r in results.items():
        print(f"| {api} | {client} | {r['cpu_1'] * 1e6:.0f} / {r['cpu_100'] * 1e6:.0f} "
              f"| {r['calls_s_1']:.0f} / {r['calls_s_100']:.0f} | {r['mb']:.1f} |")
    print("\n| API | sdk ÷ ours: CPU/call (1 / 100) | memory |")
    print("|---|---|---|")
    for api in APIS:
        o, s = results[api, "ours"], results[api, "sdk"]
        print(f"| {api} | {s['cpu_1'] / o['cpu_1']:.1f}x / {s['cpu_100'] / o['cpu_100']:.1f}x "
              f"| {s['mb'] / max(o['mb'], 0.1):.1f}x |")


if __name__ == "__main__":
    main()
