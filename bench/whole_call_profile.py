"""Where a whole Chat Completions call's cost goes, by component: the companion of
whole_call_bench.py, on the same recorded-reply server.

  - CPU of a paced chunk (one event every 2 ms; one and 50 streaming calls in flight),
    sampled with `perf` and summed by the library it ran in (the kernel, the
    interpreter, asyncio's C code, libcurl, pydantic-core, our modules, the C library's
    allocator);
  - RSS each streaming call held in flight adds (1,000 held), layer by layer: the
    transport alone reading the stream, then our provider client decoding it into events,
    then the whole `invoke` with an event emitter (default client configuration).

    PYTHONPATH=build/dev/python .venv/bin/python bench/whole_call_profile.py
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from forked_servers import forked_servers
from whole_call_bench import HELD, MANY, PACED, PROMPT, SERVER_PROCESSES, events_per_stream, ours, rss_mb, serve

API = "chat"
HELD_CALLS = 1000
PACED_STREAMS = {1: 6, MANY: 150}
SETTLE = 3.0  # seconds from the start before sampling: imports and the first call are done


async def paced_run(url: str, in_flight: int) -> None:
    """Prints the CPU seconds of the measured streams (after SETTLE)."""
    started = time.monotonic()
    _, stream, close, _ = ours(API, url + PACED + "/v1", "sk-bench", "gpt-bench", None)
    await stream()
    await asyncio.sleep(max(0.0, SETTLE - (time.monotonic() - started)))
    cpu = time.process_time()
    left = [PACED_STREAMS[in_flight]]

    async def worker():
        while left[0] > 0:
            left[0] -= 1
            await stream()

    await asyncio.gather(*(worker() for _ in range(in_flight)))
    print(time.process_time() - cpu)
    await close()


async def held_layer(layer: str, url: str) -> float:
    """KB of RSS each of HELD_CALLS streams in flight adds, for one layer."""
    base = url + HELD + "/v1"
    body = json.dumps({"model": "gpt-bench", "messages": [{"role": "user", "content": PROMPT}], "stream": True})
    if layer == "transport":
        from ravu_inference import _http

        client = _http.AsyncClient()

        async def one():
            r = await client.request("POST", base + "/chat/completions", content=body,
                                     headers={"Content-Type": "application/json"}, stream=True)
            async for _ in r.aiter_bytes():
                pass

        close = client.aclose
    elif layer == "provider client":
        from ravu_inference._providers.openai_client import AsyncOpenAI

        client = AsyncOpenAI(api_key="sk-bench", base_url=base)

        async def one():
            async for _ in await client.chat.completions.create(
                    model="gpt-bench", messages=[{"role": "user", "content": PROMPT}], stream=True):
                pass

        close = client.close
    else:
        _, one, close, _ = ours(API, base, "sk-bench", "gpt-bench", None)
    await one()
    before = rss_mb()
    await asyncio.gather(*(one() for _ in range(HELD_CALLS)))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    await close()
    return (peak - before) * 1024 / HELD_CALLS


# Libraries folded into components, by a fragment of their file name.
COMPONENTS = [("[kernel", "kernel"), ("libpython", "interpreter"), ("python3", "interpreter"),
              ("_asyncio", "asyncio (C)"), ("select", "interpreter"), ("libcurl", "libcurl"),
              ("libnghttp2", "libcurl"), ("pydantic_core", "pydantic-core"), ("ravu_", "ours (C++)"),
              ("libc.so", "C library (malloc, ...)"), ("libstdc++", "ours (C++)"), ("libssl", "TLS"),
              ("libcrypto", "TLS"), ("libz", "libcurl")]


def component(dso: str) -> str:
    for fragment, name in COMPONENTS:
        if fragment in dso:
            return name
    return "other"


def cpu_profile(url: str, in_flight: int) -> dict:
    """Share of the paced run's samples by component, and the CPU µs per chunk."""
    if not shutil.which("perf"):
        return {}
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "perf.data")
        child = [sys.executable, __file__, "--paced", url, "--in-flight", str(in_flight)]
        done = subprocess.run(["perf", "record", "-q", "-F", "4999", "-D", str(int(SETTLE * 1000)), "-o", data,
                               "--", *child], check=True, capture_output=True, text=True)
        cpu = float(done.stdout.strip().splitlines()[-1])
        report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "dso", "-q"],
                                capture_output=True, text=True, check=True).stdout
    shares = collections.Counter()
    for line in report.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith("%"):
            shares[component(parts[-1])] += float(parts[0][:-1])
    per_chunk = cpu / (PACED_STREAMS[in_flight] * events_per_stream(API)) * 1e6
    return {"per_chunk_us": per_chunk, "shares": dict(shares.most_common())}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--paced")
    parser.add_argument("--held")
    parser.add_argument("--url")
    parser.add_argument("--in-flight", type=int, default=MANY)
    args = parser.parse_args()
    if args.paced:
        return asyncio.run(paced_run(args.paced, args.in_flight))
    if args.held:
        return print(json.dumps(asyncio.run(held_layer(args.held, args.url))))
    with forked_servers(serve, SERVER_PROCESSES) as url:
        profiles = {n: cpu_profile(url, n) for n in (1, MANY)}
        layers = {}
        for layer in ("transport", "provider client", "whole invoke"):
            done = subprocess.run([sys.executable, __file__, "--held", layer, "--url", url],
                                  capture_output=True, text=True, check=True)
            layers[layer] = json.loads(done.stdout.strip().splitlines()[-1])
    for n, profile in profiles.items():
        if not profile:
            continue
        print(f"CPU per paced chunk, {n} Chat Completions stream(s) in flight: {profile['per_chunk_us']:.1f} µs")
        print("| component | share | µs per chunk |")
        print("|---|---|---|")
        for name, share in profile["shares"].items():
            print(f"| {name} | {share:.1f}% | {profile['per_chunk_us'] * share / 100:.1f} |")
        print()
    print(f"RSS per streaming call in flight ({HELD_CALLS} held), by layer:")
    print("| layer | KB per call | added by the layer |")
    print("|---|---|---|")
    below = 0.0
    for layer, kb in layers.items():
        print(f"| {layer} | {kb:.0f} | {kb - below:.0f} |")
        below = kb


if __name__ == "__main__":
    main()
