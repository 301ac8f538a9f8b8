"""CPU per received realtime event, socket to output queue: a local server (its own
process) sends audio deltas and a close; the OpenAI orchestrator's receive loop turns them
into output events. Ours (our AsyncOpenAI's realtime connection) against the openai
package's connection feeding the same loop, and the share spent inside websockets.

    PYTHONPATH=build/dev/python .venv/bin/python bench/realtime_bench.py [events]
"""

from __future__ import annotations

import asyncio
import base64
import cProfile
import json
import logging
import os
import pstats
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from forked_servers import forked_servers  # noqa: E402

DELTA = json.dumps({"type": "response.output_audio.delta", "event_id": "event_1", "response_id": "resp_1",
                    "item_id": "item_1", "output_index": 0, "content_index": 0,
                    "delta": base64.b64encode(bytes(4800)).decode()})  # 100 ms of 24 kHz PCM


def serve(sock, events=int(sys.argv[1]) if len(sys.argv) > 1 else 20000):
    from aiohttp import web

    async def handle(request):
        ws = web.WebSocketResponse(max_msg_size=0, compress=False)
        await ws.prepare(request)
        for _ in range(events):
            await ws.send_str(DELTA)
        await ws.close()
        return ws

    app = web.Application()
    app.router.add_get("/{tail:.*}", handle)
    web.run_app(app, sock=sock, print=None, handle_signals=True, access_log=None)


async def receive(client, profile=None):
    from ravu_inference.realtime_session.openai_realtime_session import OpenAIRealtimeOrchestrator

    async with client.realtime.connect(model="bench") as connection:
        out = asyncio.Queue()
        orchestrator = OpenAIRealtimeOrchestrator(connection, None, asyncio.Queue(), out, [], [], None,
                                                  logging.getLogger("bench"))
        if profile:
            profile.enable()
        start = time.process_time()
        await orchestrator._receive_model_output()
        cpu = time.process_time() - start
        if profile:
            profile.disable()
        return cpu, out.qsize()


def websockets_share(client_factory) -> float:
    profile = cProfile.Profile()
    asyncio.run(receive(client_factory(), profile))
    stats = pstats.Stats(profile)
    total = sum(v[2] for v in stats.stats.values())  # own time of every function
    inside = sum(v[2] for k, v in stats.stats.items() if "websockets" in k[0])
    return inside / total if total else 0.0


def main() -> None:
    import openai

    from ravu_inference._providers.openai_client import AsyncOpenAI

    with forked_servers(serve, 1) as url:
        os.environ.update(OPENAI_BASE_URL=url + "/v1", OPENAI_API_KEY="bench")
        results = {}
        for name, factory in (("ours", AsyncOpenAI), ("openai", openai.AsyncOpenAI)):
            runs = [asyncio.run(receive(factory())) for _ in range(3)]
            cpu, count = min(runs)
            results[name] = cpu / count
            print(f"{name:7s} {cpu / count * 1e6:8.2f} us CPU per event ({count} events), "
                  f"websockets share {websockets_share(factory):.0%}")
        print(f"ratio openai/ours: {results['openai'] / results['ours']:.2f}x")


if __name__ == "__main__":
    main()
