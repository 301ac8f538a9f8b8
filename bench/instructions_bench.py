"""Instructions per call, counted by callgrind: a whole call and a bulk stream through each
API's invoker (the servers and invokers of whole_call_bench.py), and a request and a bulk
stream of the HTTP transport (the server and client of http_bench.py). Unlike CPU seconds,
the counts barely move with the machine's load, so two builds compare within a fraction of
a percent: run it on each and compare the saved figures.

Each client runs in a process of its own under `valgrind --tool=callgrind`; the servers run
outside it. The client marks the end of each phase with `os.sched_yield()`, and callgrind
dumps its counters there (`--dump-before=sched_yield`), so one process gives each phase's
count: start-up and warm calls, then `--calls` whole calls, then as many streams. String
hashing is seeded alike in every run, as the order of a table's probes moves the counts.

    PYTHONPATH=build/dev/python .venv/bin/python bench/instructions_bench.py [--calls 40] [--apis chat,...]
        [--save after.json] [--compare before.json]
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import http_bench
import whole_call_bench as wc
from forked_servers import forked_servers

WARM = 5
TRANSPORT = "transport"
TRANSPORT_EVENTS = 2000


async def phases(whole, stream, calls: int) -> None:
    for _ in range(WARM):  # connections, caches and first-use imports
        await whole()
        await stream()
    # A full collection costs as much as many calls: the heap made so far is left out of
    # later ones, and each phase starts with none pending.
    gc.collect()
    gc.freeze()
    os.sched_yield()
    for _ in range(calls):
        await whole()
    gc.collect()
    os.sched_yield()
    for _ in range(calls):
        await stream()
    os.sched_yield()


def client_main(api: str, url: str, calls: int) -> None:
    if api == TRANSPORT:
        async def run():
            async with http_bench.Ours() as c:
                async def stream():
                    async for _ in c.events(url + f"/v1/events?n={TRANSPORT_EVENTS}&batch=100"):
                        pass
                await phases(lambda: c.request(url + "/v1/small"), stream, calls)
        asyncio.run(run())
        return
    whole, _, close, _ = wc.client_of("ours", api, url, wc.WHOLE)
    _, stream, close_stream, _ = wc.client_of("ours", api, url, wc.STREAM)

    async def run():
        await phases(whole, stream, calls)
        await close()
        await close_stream()
    asyncio.run(run())


def counted(api: str, url: str, calls: int) -> dict:
    """{"call": instructions per whole call, "stream": per stream} of one client process."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "cg.out")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", "--dump-before=sched_yield", f"--callgrind-out-file={out}",
             sys.executable, __file__, "--client", api, "--url", url, "--calls", str(calls)],
            capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})
        if run.returncode:
            sys.exit(f"{api} failed:\n{run.stderr[-3000:]}")
        parts = {}
        for path in glob.glob(out + ".*"):
            with open(path) as f:
                text = f.read()
            part = int(re.search(r"^part: (\d+)", text, re.M).group(1))
            parts[part] = int(re.search(r"^summary: (\d+)", text, re.M).group(1))
    ordered = [parts[k] for k in sorted(parts)]
    if len(ordered) < 3:
        sys.exit(f"{api}: {len(ordered)} phases counted, 3 expected")
    # parts: start-up and warm calls | whole calls | streams
    return {"call": ordered[1] / calls, "stream": ordered[2] / calls}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--client")
    parser.add_argument("--url")
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("--apis", help="comma-separated, of: " + ", ".join([*wc.APIS, TRANSPORT]))
    parser.add_argument("--save", help="write the counts to this JSON file")
    parser.add_argument("--compare", help="a file written by --save: print each count's change from it")
    args = parser.parse_args()
    if args.client:
        return client_main(args.client, args.url, args.calls)

    apis = args.apis.split(",") if args.apis else [*wc.APIS, TRANSPORT]
    with forked_servers(wc.serve, wc.SERVER_PROCESSES) as url, forked_servers(http_bench.serve, 2) as http_url, \
            wc.forked_xai_server() as grpc_url:
        where = {api: http_url if api == TRANSPORT else grpc_url if wc.APIS[api].grpc else url for api in apis}
        with ThreadPoolExecutor(max(1, (os.cpu_count() or 2) // 2)) as pool:
            results = dict(zip(apis, pool.map(lambda a: counted(a, where[a], args.calls), apis)))
    before = json.load(open(args.compare)) if args.compare else {}
    print(f"Instructions per call (callgrind), {args.calls} of each after {WARM} warm")
    print(f"{'API':<12}{'whole call':>14}{'stream':>14}" + (f"{'change':>20}" if before else ""))
    for api, r in results.items():
        change = ""
        if api in before:
            change = "  ".join(f"{(r[k] / before[api][k] - 1) * 100:+.2f}%" for k in ("call", "stream"))
        print(f"{api:<12}{r['call']:>14,.0f}{r['stream']:>14,.0f}{change:>20}")
    if args.save:
        with open(args.save, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
