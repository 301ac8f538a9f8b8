"""Embedding benchmark: our OpenAIEMInvoker.invoke against the openai package's
`embeddings.create` on the same local server, then on the real local model.

The server (forked processes sharing one socket) replays an embeddings reply of 1 or
256 vectors of 1,536 dimensions, base64 as both clients ask. Each client runs in a fresh
process, so CPU seconds and peak memory are its own: one call at a time and 100 in
flight. Ours runs the whole invocation (validation, span, retry, reply decoding into
Python floats) in its persistent lifecycle (one client) and its default ephemeral one (a
client per call); the SDK parses into its typed reply and decodes the vectors with
numpy when present. The floor is the cost of building the reply's Python floats.

    PYTHONPATH=build/dev/python .venv/bin/python bench/em_providers_bench.py [--quick]
"""

from __future__ import annotations

import argparse
import array
import asyncio
import base64
import json
import random
import resource
import sys
import time
from pathlib import Path

from forked_servers import forked_servers, run_child, serve_posts
from whole_call_bench import run_in_flight

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "scripts"))

DIM = 1536
BATCH = 256
SERVER_PROCESSES = 3
SIZES = {"quick": {"single": 200, "batch": 10}, "full": {"single": 3000, "batch": 100}}


def reply_body(count: int) -> bytes:
    rng = random.Random(count)
    data = []
    for i in range(count):
        values = array.array("f", (rng.uniform(-1, 1) for _ in range(DIM)))
        data.append({"object": "embedding", "index": i, "embedding": base64.b64encode(values.tobytes()).decode()})
    return json.dumps({"object": "list", "data": data, "model": "bench",
                       "usage": {"prompt_tokens": count, "total_tokens": count}}).encode()


def serve(sock) -> None:
    from aiohttp import web

    bodies = {"/one/v1/embeddings": reply_body(1), "/many/v1/embeddings": reply_body(BATCH)}

    async def handle(request):
        await request.read()
        return web.Response(body=bodies[request.path], content_type="application/json")

    serve_posts(sock, handle)


def client(kind: str, base: str, key: str = "sk-bench", model: str = "bench"):
    """(call(inputs), close) for one client kind."""
    if kind == "sdk":
        import openai

        sdk = openai.AsyncOpenAI(api_key=key, base_url=base, max_retries=0)

        async def call(inputs):
            reply = await sdk.embeddings.create(input=inputs, model=model)
            return [d.embedding for d in reply.data]

        return call, sdk.close
    from ravu_inference.em_invoker import OpenAIEMInvoker
    from ravu_inference.schema import ClientConfig, ClientLifecycle

    lifecycle = ClientLifecycle.PERSISTENT if kind == "ours-persistent" else ClientLifecycle.EPHEMERAL
    em = OpenAIEMInvoker(model, api_key=key, base_url=base, client_config=ClientConfig(lifecycle=lifecycle))
    return em.invoke, em.release_resources


async def measure_pair(one, many, texts: list, size: dict) -> dict:
    """CPU per call and calls per second of one text and of one batch, 1 and 100 in flight,
    and the process's peak memory."""
    out = {}
    for n in (1, 100):
        count = size["single"]
        wall, cpu = await run_in_flight(lambda: one(["hello"]), count, n)
        out[f"single_cpu_{n}"], out[f"single_s_{n}"] = cpu / count, count / wall
        count = size["batch"]
        wall, cpu = await run_in_flight(lambda: many(texts), count, n)
        out[f"batch_cpu_{n}"], out[f"batch_s_{n}"] = cpu / count, count / wall
    out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return out


async def measure(kind: str, url: str, size: dict) -> dict:
    one, close_one = client(kind, url + "/one/v1")
    many, close_many = client(kind, url + "/many/v1")
    texts = [f"text {i}" for i in range(BATCH)]
    for _ in range(10):
        assert len(await one("hello")) == DIM or len((await one(["hello"]))[0]) == DIM
        await many(texts)
    out = await measure_pair(one, many, texts, size)
    await close_one()
    await close_many()
    return out


def floats_floor(size: dict) -> float:
    """CPU seconds to build one batch reply's Python floats from its bytes."""
    raw = array.array("f", [0.5] * DIM).tobytes()
    count = size["batch"]
    start = time.process_time()
    for _ in range(count):
        [array.array("f", raw).tolist() for _ in range(BATCH)]
    return (time.process_time() - start) / count


async def real_model_run(server, calls: int) -> dict:
    out = {}
    for kind in ("ours-persistent", "ours-ephemeral", "sdk"):
        call, close = client(kind, server.base_url, key=server.api_key, model=server.model)
        await call(["warm"])
        wall, cpu = await run_in_flight(lambda: call(["The sky is blue."]), calls, 1)
        out[kind] = (wall / calls, cpu / calls)
        await close()
    return out


def child(*argv: str) -> dict:
    return run_child(__file__, *argv)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a small run, to check that it works")
    parser.add_argument("--client")
    parser.add_argument("--url")
    parser.add_argument("--size", default="full")
    parser.add_argument("--real-model", type=int, default=0)
    args = parser.parse_args()
    if args.real_model:
        from local_model import start_local_model

        with start_local_model(api_key="sk-local-bench") as server:
            print(json.dumps(asyncio.run(real_model_run(server, args.real_model))))
        return
    if args.client:
        print(json.dumps(asyncio.run(measure(args.client, args.url, SIZES[args.size]))))
        return
    size = "quick" if args.quick else "full"
    results = {}
    with forked_servers(serve, SERVER_PROCESSES) as url:
        for kind in ("ours-persistent", "ours-ephemeral", "sdk"):
            results[kind] = child("--client", kind, "--url", url, "--size", size)
    floor = floats_floor(SIZES[size])
    real = child("--real-model", "5" if args.quick else "30")
    report(results, floor, real)


def report(results: dict, floor: float, real: dict) -> None:
    sdk = results["sdk"]
    print(f"Embeddings of {DIM} dimensions, base64, from a local server; CPU per call (ratio: the SDK's / ours).")
    print(f"{'client':<18}{'1 input, 1':>14}{'1 input, 100':>14}{f'{BATCH} inputs, 1':>16}{f'{BATCH} inputs, 100':>18}"
          f"{'peak MB':>10}")
    for kind, r in results.items():
        cells = []
        for key in ("single_cpu_1", "single_cpu_100", "batch_cpu_1", "batch_cpu_100"):
            ratio = f" ({sdk[key] / r[key]:.1f}x)" if kind != "sdk" else ""
            cells.append(f"{r[key] * 1e6:.0f} us{ratio}")
        print(f"{kind:<18}{cells[0]:>14}{cells[1]:>14}{cells[2]:>16}{cells[3]:>18}{r['peak_mb']:>10.0f}")
    print(f"Floor: building {BATCH}x{DIM} Python floats costs {floor * 1e6:.0f} us; "
          f"ours (persistent, 1 in flight) is {results['ours-persistent']['batch_cpu_1'] / floor:.2f}x that, "
          f"the SDK {sdk['batch_cpu_1'] / floor:.2f}x.")
    print("Real local model, one text per call: wall ms / CPU ms per call")
    for kind, (wall, cpu) in real.items():
        print(f"  {kind:<18}{wall * 1e3:8.1f}{cpu * 1e3:8.2f}")


if __name__ == "__main__":
    main()
