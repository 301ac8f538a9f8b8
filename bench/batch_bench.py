"""Batch jobs of 10,000 requests: CPU of our `batch.create` and `batch.retrieve` against
the `openai` package doing the same work on the same local fake (tests/fakes), which
runs in its own process:

  create    ours: OpenAILMInvoker.batch.create (input processing, formatting, one JSON
            line per request, upload, job); openai: the same lines built with json.dumps
            from already formatted bodies, then files.create and batches.create
  retrieve  a 10,000-line output file of one recorded Responses reply per line; ours:
            batch.retrieve (one LMOutput per line); openai: files.content, then
            json.loads and Response.model_validate per line

    PYTHONPATH=build/dev/python .venv/bin/python bench/batch_bench.py
"""

from __future__ import annotations

import asyncio
import json
import multiprocessing
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
RECORDED = ROOT / "tests" / "fakes" / "recorded" / "openai-responses" / "openai-web-search-tool.1.json"
COUNT = 10_000


def serve(port_queue) -> None:
    from fakes.openai_operations import FakeOpenAIOperations

    async def main():
        api = await FakeOpenAIOperations(page_size=100).start()
        body = json.loads(RECORDED.read_text())
        # Newer versions of the openai package require this count.
        body["usage"]["input_tokens_details"].setdefault("cache_write_tokens", 0)
        api.batch_output = "\n".join(json.dumps({"id": f"r{i}", "custom_id": f"c{i}", "error": None,
                                                 "response": {"status_code": 200, "body": body}})
                                     for i in range(COUNT))
        port_queue.put(api.port)
        await asyncio.Event().wait()

    asyncio.run(main())


def requests() -> dict:
    return {f"c{i}": f"Question number {i}: what is the weather in Caf\u00e9 town?" for i in range(COUNT)}


async def ours(url: str) -> tuple[float, float]:
    import logging

    from ravu_inference.lm_invoker import OpenAILMInvoker
    logging.disable(logging.INFO)
    inv = OpenAILMInvoker("gpt-4.1-mini", api_key="sk-bench", base_url=url + "/v1",
                          default_hyperparameters={"max_output_tokens": 64})
    work = requests()
    start = time.process_time()
    batch_id = await inv.batch.create(work)
    create = time.process_time() - start
    start = time.process_time()
    results = await inv.batch.retrieve(batch_id)
    retrieve = time.process_time() - start
    assert len(results) == COUNT
    return create, retrieve


async def theirs(url: str) -> tuple[float, float]:
    import openai
    from openai.types.responses import Response
    client = openai.AsyncOpenAI(api_key="sk-bench", base_url=url + "/v1", max_retries=0)
    work = requests()
    start = time.process_time()
    lines = [json.dumps({"custom_id": rid, "method": "POST", "url": "/v1/responses",
                         "body": {"model": "gpt-4.1-mini",
                                  "input": [{"role": "user", "content": [{"type": "input_text", "text": text}]}],
                                  "max_output_tokens": 64}})
             for rid, text in work.items()]
    stored = await client.files.create(file=("batch_input.jsonl", "\n".join(lines).encode(), "application/jsonl"),
                                       purpose="batch")
    batch = await client.batches.create(input_file_id=stored.id, endpoint="/v1/responses", completion_window="24h")
    create = time.process_time() - start
    start = time.process_time()
    record = await client.batches.retrieve(batch.id)
    text = (await client.files.content(record.output_file_id)).text
    results = {}
    for line in text.split("\n"):
        if line.strip():
            data = json.loads(line)
            results[data["custom_id"]] = Response.model_validate(data["response"]["body"])
    retrieve = time.process_time() - start
    assert len(results) == COUNT
    await client.close()
    return create, retrieve


def main() -> None:
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    server = context.Process(target=serve, args=(queue,), daemon=True)
    server.start()
    url = f"http://127.0.0.1:{queue.get(timeout=60)}"
    try:
        import openai  # noqa: F401
    except ImportError:
        openai = None
    mine = asyncio.run(ours(url))
    print(f"ours    create {mine[0] * 1e3:8.1f} ms CPU   retrieve {mine[1] * 1e3:8.1f} ms CPU  ({COUNT} requests)")
    if openai is not None:
        peer = asyncio.run(theirs(url))
        print(f"openai  create {peer[0] * 1e3:8.1f} ms CPU   retrieve {peer[1] * 1e3:8.1f} ms CPU")
        print(f"ratio (ours / openai): create {mine[0] / peer[0]:.2f}, retrieve {mine[1] / peer[1]:.2f}")
    server.terminate()


if __name__ == "__main__":
    main()
