"""One GoogleLMInvoker called from several threads, each running its own event loop (a web
server's workers each running `asyncio.run` per request): every call succeeds, in every
client configuration, as the other invokers' calls do with a client per call."""

import asyncio
import threading

import pytest
from fakes.google_genai import MODEL, reply, route_stream
from fakes.http_server import ThreadedServer
from fakes.streamer import Streamer

from ravu_inference.lm_invoker import GoogleLMInvoker

THREADS = 2
CALLS = 20  # per thread and round, half of them streamed


def run_calls(inv, outcomes, together):
    async def one(i):
        if i % 2:
            streamer = Streamer()
            out = await inv.invoke("hi", event_emitter=streamer)
        else:
            out = await inv.invoke("hi")
        return out.text

    async def calls():
        return await asyncio.gather(*(one(i) for i in range(CALLS)), return_exceptions=True)

    try:
        together.wait(10)  # the threads' loops run at the same time
        outcomes.extend(asyncio.run(calls()))
    except BaseException as e:  # noqa: BLE001
        outcomes.append(e)


def round_of_threads(inv):
    outcomes = []
    together = threading.Barrier(THREADS)
    threads = [threading.Thread(target=run_calls, args=(inv, outcomes, together), daemon=True)
               for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "a thread's calls never ended"
    return outcomes


@pytest.mark.parametrize("client_config", [None, {"lifecycle": "persistent"}, {"lifecycle": "ephemeral"}])
def test_calls_from_the_loops_of_several_threads_all_succeed(client_config):
    with ThreadedServer() as server:
        # Answers take a while, so the calls of both loops are in flight together.
        server.route("POST", f"/v1beta/models/{MODEL}:generateContent", json=reply({"text": "hello"}), delay=0.05)
        route_stream(server, [reply({"text": "hel"}, finish=None), reply({"text": "lo"})], pause=0.05)
        inv = GoogleLMInvoker(MODEL, api_key="g-key", client_config=client_config)
        inv.client_params["http_options"]["base_url"] = server.url
        # Two rounds: the second round's loops are new, the first round's closed.
        for _ in range(2):
            outcomes = round_of_threads(inv)
            failures = [o for o in outcomes if not isinstance(o, str)]
            assert failures == [] and outcomes == ["hello"] * (THREADS * CALLS)
        assert len(server.requests) == 2 * THREADS * CALLS
