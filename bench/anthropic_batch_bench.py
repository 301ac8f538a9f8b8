"""Message-batch results of 10,000 requests: CPU of our `batch.retrieve` against the
`anthropic` package's `beta.messages.batches.results()` iteration on the same local fake
(tests/fakes), which runs in its own process. Both sides convert every succeeded
message with the invoker's `_process_standard_output`, so the difference is the
reading of the JSON Lines stream and the records handed to the conversion.

    PYTHONPATH=build/dev/python .venv/bin/python bench/anthropic_batch_bench.py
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
COUNT = 10_000


def serve(port_queue) -> None:
    from fakes.anthropic import recorded_reply
    from fakes.anthropic_operations import FakeAnthropicOperations

    async def main():
        api = await FakeAnthropicOperations().start()
        message = recorded_reply("anthropic-text.json")
        api.results_lines = [json.dumps({"custom_id": f"c{i}", "result": {"type": "succeeded", "message": message}})
                             for i in range(COUNT)]
        api.batches["msgbatch_bench"] = {"id": "msgbatch_bench", "type": "message_batch",
                                         "processing_status": "ended", "_step": 0, "results_url": None}
        port_queue.put(api.port)
        await asyncio.Event().wait()

    asyncio.run(main())


async def invoker(url: str):
    """The invoker, warmed up: its first conversion builds the record schemas."""
    import logging

    from fakes.anthropic import recorded_reply

    from ravu_inference.lm_invoker import AnthropicLMInvoker
    logging.disable(logging.INFO)
    inv = AnthropicLMInvoker("claude-test", api_key="sk-bench", model_kwargs={"base_url": url})
    await inv._process_standard_output(recorded_reply("anthropic-text.json"))
    return inv


async def ours(url: str) -> float:
    inv = await invoker(url)
    start = time.process_time()
    results = await inv.batch.retrieve("msgbatch_bench")
    spent = time.process_time() - start
    assert len(results) == COUNT and all(r.text for r in results.values())
    return spent


async def theirs(url: str) -> float:
    import anthropic
    inv = await invoker(url)
    client = anthropic.AsyncAnthropic(api_key="sk-bench", base_url=url, max_retries=0)
    start = time.process_time()
    results = {}
    async for entry in await client.beta.messages.batches.results("msgbatch_bench"):
        if entry.result.type == "succeeded":
            results[entry.custom_id] = await inv._process_standard_output(entry.result.message)
    spent = time.process_time() - start
    assert len(results) == COUNT
    await client.close()
    return spent


def main() -> None:
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    server = context.Process(target=serve, args=(queue,), daemon=True)
    server.start()
    url = f"http://127.0.0.1:{queue.get(timeout=60)}"
    try:
        import anthropic  # noqa: F401
    except ImportError:
        anthropic = None
    mine = asyncio.run(ours(url))
    print(f"ours       retrieve {mine * 1e3:8.1f} ms CPU  ({COUNT} results)")
    if anthropic is not None:
        peer = asyncio.run(theirs(url))
        print(f"anthropic  retrieve {peer * 1e3:8.1f} ms CPU")
        print(f"ratio (ours / anthropic): retrieve {mine / peer:.2f}")
    server.terminate()


if __name__ == "__main__":
    main()
