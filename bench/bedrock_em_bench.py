"""Bedrock embeddings benchmark: our BedrockEMInvoker.invoke against aioboto3's
`invoke_model` (with `endpoint_url`) on the same local server.

The server (forked processes sharing one socket) answers InvokeModel as Bedrock does: a
Titan reply of one 1,024-dimension vector per text, and a Cohere reply of 96 vectors of
1,024 dimensions for one request. Each client runs in a fresh process, so CPU seconds and
peak memory are its own: one call at a time and 100 in flight. Ours runs the whole
invocation (validation, span, retry, SigV4, a runtime client opened for the attempt,
reply decoding into Python floats). aioboto3 runs as the invoker would run it, a client
per call ("aioboto3-per-call"), and at its best, one client kept open ("aioboto3-kept");
both read the body and decode it with json.loads.

    PYTHONPATH=build/dev/python .venv/bin/python bench/bedrock_em_bench.py [--quick]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import random
import time

from forked_servers import forked_servers, run_child, serve_posts
from em_providers_bench import measure_pair

DIM = 1024
BATCH = 96
SERVER_PROCESSES = 3
TITAN, COHERE = "amazon.titan-embed-text-v2:0", "cohere.embed-english-v3"
KEY_ID, SECRET = "AKIDBENCH", "bench/secret"
SIZES = {"quick": {"single": 200, "batch": 20}, "full": {"single": 2000, "batch": 200}}
KINDS = ("ours", "aioboto3-per-call", "aioboto3-kept")


def vector(rng: random.Random) -> list[float]:
    return [round(rng.uniform(-1, 1), 7) for _ in range(DIM)]


def replies() -> tuple[bytes, bytes]:
    rng = random.Random(7)
    titan = json.dumps({"embedding": vector(rng), "inputTextTokenCount": 2}).encode()
    cohere = json.dumps({"id": "bench", "embeddings": [vector(rng) for _ in range(BATCH)], "texts": [],
                         "response_type": "embeddings_floats"}).encode()
    return titan, cohere


def serve(sock) -> None:
    from aiohttp import web

    titan, cohere = replies()

    async def handle(request):
        await request.read()
        body = cohere if request.path.startswith("/model/cohere") else titan
        return web.Response(body=body, content_type="application/json",
                            headers={"x-amzn-RequestId": "bench"})

    serve_posts(sock, handle)


def client(kind: str, url: str, model: str):
    """(call(texts) -> vectors, close) for one client kind."""
    if kind == "ours":
        from ravu_inference.em_invoker import BedrockEMInvoker

        em = BedrockEMInvoker(model, access_key_id=KEY_ID, secret_access_key=SECRET,
                              model_kwargs={"endpoint_url": url})
        return em.invoke, em.release_resources
    import aioboto3

    session = aioboto3.Session(aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET)
    settings = {"service_name": "bedrock-runtime", "region_name": "us-east-1", "endpoint_url": url}
    kept: dict = {}

    async def body_of(runtime, texts):
        payload = {"texts": texts, "input_type": "search_document"} if model == COHERE else {"inputText": texts[0]}
        reply = await runtime.invoke_model(modelId=model, contentType="application/json", accept="*/*",
                                           body=json.dumps(payload))
        data = json.loads(await reply["body"].read())
        return data["embeddings"] if model == COHERE else [data["embedding"]]

    async def call(texts):
        if kind == "aioboto3-per-call":
            async with session.client(**settings) as runtime:
                return await body_of(runtime, texts)
        if "client" not in kept:
            kept["context"] = session.client(**settings)
            kept["client"] = await kept["context"].__aenter__()
        return await body_of(kept["client"], texts)

    async def close():
        if "context" in kept:
            await kept["context"].__aexit__(None, None, None)

    return call, close


async def measure(kind: str, url: str, size: dict) -> dict:
    one, close_one = client(kind, url, TITAN)
    many, close_many = client(kind, url, COHERE)
    texts = [f"text {i}" for i in range(BATCH)]
    for _ in range(10):
        assert len((await one(["hello"]))[0]) == DIM
        assert len(await many(texts)) == BATCH
    out = await measure_pair(one, many, texts, size)
    await close_one()
    await close_many()
    return out


def child(*argv: str) -> dict:
    return run_child(__file__, *argv, env=dict(os.environ, AWS_EC2_METADATA_DISABLED="true"))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a small run, to check that it works")
    parser.add_argument("--client")
    parser.add_argument("--url")
    parser.add_argument("--size", default="full")
    args = parser.parse_args()
    if args.client:
        print(json.dumps(asyncio.run(measure(args.client, args.url, SIZES[args.size]))))
        return
    size = "quick" if args.quick else "full"
    results = {}
    with forked_servers(serve, SERVER_PROCESSES) as url:
        for kind in KINDS:
            results[kind] = child("--client", kind, "--url", url, "--size", size)
    report(results, decode_floor())


def decode_floor() -> float:
    """CPU seconds of json.loads of the Cohere reply: the Python floats every client builds."""
    cohere = replies()[1]
    start = time.process_time()
    for _ in range(20):
        json.loads(cohere)
    return (time.process_time() - start) / 20


def report(results: dict, floor: float) -> None:
    ours = results["ours"]
    print(f"Bedrock InvokeModel embeddings ({DIM} dimensions) from a local server; CPU per call "
          f"(ratio: aioboto3's / ours).")
    print(f"{'client':<20}{'Titan 1 text, 1':>20}{'Titan 1 text, 100':>20}{f'Cohere {BATCH}, 1':>20}"
          f"{f'Cohere {BATCH}, 100':>20}{'peak MB':>14}")
    for kind, r in results.items():
        cells = []
        for key in ("single_cpu_1", "single_cpu_100", "batch_cpu_1", "batch_cpu_100"):
            ratio = f" ({r[key] / ours[key]:.1f}x)" if kind != "ours" else ""
            cells.append(f"{r[key] * 1e6:.0f} us{ratio}")
        memory = f"{r['peak_mb']:.0f}" + (f" ({r['peak_mb'] / ours['peak_mb']:.1f}x)" if kind != "ours" else "")
        print(f"{kind:<20}{cells[0]:>20}{cells[1]:>20}{cells[2]:>20}{cells[3]:>20}{memory:>14}")
    print(f"Floor: json.loads of the Cohere reply ({BATCH}x{DIM} floats) costs {floor * 1e6:.0f} us; ours "
          f"(1 in flight) is {ours['batch_cpu_1'] / floor:.2f}x that.")


if __name__ == "__main__":
    main()
