"""TwelveLabs embedding benchmark: our TwelveLabsEMInvoker.invoke against the
`twelvelabs` package's `embed.create` on worker threads (`asyncio.to_thread`, as a
blocking client is driven from a loop), on the same local server.

The server (forked processes sharing one socket) answers POST /embed with one text
segment of 512 dimensions, as Marengo does. Each client runs in a fresh process, so CPU
seconds (every thread's) and peak memory are its own: one call at a time and 100 in
flight. Ours runs the whole invocation (validation, span, retry, multipart request,
reply parsing into Python floats); the package builds its multipart request with httpx
and parses the reply into its pydantic records.

    PYTHONPATH=build/dev/python .venv/bin/python bench/twelvelabs_em_bench.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import random
import resource

from forked_servers import forked_servers, run_child, serve_posts
from whole_call_bench import rss_mb, run_in_flight

DIM = 512
SERVER_PROCESSES = 3
SIZES = {"quick": 200, "full": 3000}
MODEL = "marengo3.0"


def reply_body() -> bytes:
    rng = random.Random(7)
    vector = [rng.uniform(-1, 1) for _ in range(DIM)]
    return json.dumps({"model_name": MODEL, "text_embedding": {"segments": [{"float": vector}],
                                                               "error_message": None}}).encode()


def serve(sock) -> None:
    from aiohttp import web

    body = reply_body()

    async def handle(request):
        await request.read()
        return web.Response(body=body, content_type="application/json")

    serve_posts(sock, handle)


def client(kind: str, base: str):
    """call(text) -> vector for one client kind."""
    if kind == "sdk":
        import twelvelabs

        sdk = twelvelabs.TwelveLabs(api_key="tl-bench", base_url=base)

        async def call(text):
            reply = await asyncio.to_thread(sdk.embed.create, model_name=MODEL, text=text)
            return reply.text_embedding.segments[0].float_

        return call
    from ravu_inference.em_invoker import TwelveLabsEMInvoker

    em = TwelveLabsEMInvoker(MODEL, api_key="tl-bench", model_kwargs={"base_url": base})
    return em.invoke


async def measure(kind: str, url: str, count: int) -> dict:
    call = client(kind, url)
    for _ in range(20):  # connections and caches warm
        assert len(await call("hello")) == DIM
    loaded = rss_mb()  # the libraries imported and warm
    out = {}
    for n in (1, 100):
        wall, cpu = await run_in_flight(lambda: call("a dog crossing the street"), count, n)
        out[f"cpu_{n}"], out[f"per_s_{n}"] = cpu / count, count / wall
    out["peak_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out["run_mb"] = out["peak_mb"] - loaded
    return out


def child(*argv: str) -> dict:
    return run_child(__file__, *argv)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a small run, to check that it works")
    parser.add_argument("--client")
    parser.add_argument("--url")
    parser.add_argument("--count", type=int, default=SIZES["full"])
    args = parser.parse_args()
    if args.client:
        print(json.dumps(asyncio.run(measure(args.client, args.url, args.count))))
        return
    count = str(SIZES["quick" if args.quick else "full"])
    with forked_servers(serve, SERVER_PROCESSES) as url:
        results = {kind: child("--client", kind, "--url", url, "--count", count) for kind in ("ours", "sdk")}
    report(results)


def report(results: dict) -> None:
    ours, sdk = results["ours"], results["sdk"]
    print(f"TwelveLabs text embedding ({DIM} dimensions) from a local server; client CPU per call.")
    print(f"{'client':<8}{'1 in flight':>16}{'100 in flight':>16}{'calls/s at 100':>16}{'peak MB':>10}"
          f"{'run MB':>9}")
    for kind, r in results.items():
        print(f"{kind:<8}{r['cpu_1'] * 1e6:>13.0f} us{r['cpu_100'] * 1e6:>13.0f} us{r['per_s_100']:>16.0f}"
              f"{r['peak_mb']:>10.0f}{r['run_mb']:>9.1f}")
    print(f"Ratios (the package's / ours): CPU per call {sdk['cpu_1'] / ours['cpu_1']:.1f}x at 1 in flight, "
          f"{sdk['cpu_100'] / ours['cpu_100']:.1f}x at 100; peak memory {sdk['peak_mb'] / ours['peak_mb']:.2f}x, "
          f"memory grown by the timed runs {sdk['run_mb'] / max(ours['run_mb'], 0.1):.1f}x.")
    print("(peak MB includes each side's imports: ours the whole package, the package httpx and its records)")


if __name__ == "__main__":
    main()
