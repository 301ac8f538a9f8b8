"""One invoker shared by worker threads that each run their own event loop, as a web
server's worker threads run `asyncio.run` per request: round after round, each round's
threads starting once the loops of the one before have closed.

    thread_loops_child.py PROVIDER ROUNDS [--threads N] [--runs N] [--tasks N] [--calls N]
                          [--limit S] [--hold]

PROVIDER is chat (Chat Completions), bedrock or xai, against a local fake server; ROUNDS
is a comma-separated list of client lifecycles, one per round ("ephemeral,persistent").
Each round has its own invoker. Each thread runs RUNS times `asyncio.run` of TASKS
concurrent tasks of CALLS calls each, every other call streamed. With --hold (one run
per thread) every loop stays open until all of its round's threads have made their
calls, so that a persistent client belongs to one loop for the whole round. Prints one JSON line per round: calls answered, calls refused as
made from another loop, other failures by type and message, and the calls that took
longer than a tenth of their LIMIT.
"""

import argparse
import asyncio
import collections
import json
import os
import pathlib
import sys
import threading
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path[:0] = [str(ROOT), str(ROOT / "tests")]

from fakes.http_server import FakeServer, ThreadedServer, sse_text  # noqa: E402


def chat_server():
    from aiohttp import web

    from fakes import openai_chat_completions as chat

    events = [sse_text(e) for e in chat.sse([chat.chunk({"role": "assistant", "content": "h"}),
                                             chat.chunk({"content": "i"}), chat.chunk(finish_reason="stop")])]

    async def answer(request, recorded):
        if not json.loads(recorded.body).get("stream"):
            return web.json_response(chat.reply())
        response = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
        await response.prepare(request)
        for event in events:
            await response.write(event)
        await response.write_eof()
        return response

    server = FakeServer()
    server.route("POST", chat.PATH, handler=answer)
    return server


def chat_invoker(server, config, limit):
    from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker

    return OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=server.url + "/v1", client_config=config,
                                          retry_config={"max_retries": 0, "timeout": limit})


def bedrock_server():
    from fakes.bedrock import FakeBedrock, recorded_events, recorded_reply

    server = FakeBedrock()
    server.reply("converse", recorded_reply("amazon-bedrock-text.json"))
    server.stream(recorded_events("amazon-bedrock-text.chunks.txt"))
    return server


def bedrock_invoker(server, config, limit):
    from fakes.bedrock import KEY_ID, SECRET
    from ravu_inference.lm_invoker import BedrockLMInvoker

    return BedrockLMInvoker("us.anthropic.claude-3-5-sonnet-20240620-v1:0", KEY_ID, SECRET,
                            model_kwargs={"endpoint_url": server.url}, client_config=config,
                            retry_config={"max_retries": 0, "timeout": limit})


def xai_server():
    from fakes import xai_grpc as fx

    class Repeating(fx.FakeXAI):
        """Answers every call alike, and keeps no record of them."""

        def _next(self, method):
            return replies[method]

        def __init__(self):
            super().__init__()
            self.received = collections.deque(maxlen=8)

    replies = {"GetCompletion": fx.Reply([fx.completion("hi")]),
               "GetCompletionChunk": fx.Reply([fx.chunk(content="h"), fx.chunk(content="i"), fx.chunk(finish=1)])}
    return Repeating()


def xai_invoker(server, config, limit):
    from ravu_inference.lm_invoker import XAILMInvoker

    return XAILMInvoker("grok-test", api_key="k", client_config=config,
                        model_kwargs={"api_host": server.host, "use_insecure_channel": True},
                        retry_config={"max_retries": 0, "timeout": limit})


PROVIDERS = {"chat": (chat_server, chat_invoker), "bedrock": (bedrock_server, bedrock_invoker),
             "xai": (xai_server, xai_invoker)}


def describe(error):
    """The failure's class and the first line of its message, its causes' texts too."""
    texts, seen = [], error
    while seen is not None and len(texts) < 4:
        texts.append(str(seen).splitlines()[0] if str(seen) else "")
        seen = seen.__cause__ or seen.__context__
    return type(error).__name__, " | ".join(texts)[:200]


def run_round(make_invoker, server, lifecycle, args):
    from ravu_core import EventEmitter
    from ravu_inference.schema import ClientConfig

    inv = make_invoker(server, ClientConfig(lifecycle=lifecycle), args.limit)
    answered, refused, slow = [0], [0], []
    failures = collections.Counter()
    done = threading.Barrier(args.threads, timeout=args.limit * 3)

    async def task():
        for i in range(args.calls):
            started = time.monotonic()
            try:
                if i % 2:
                    await inv.invoke("x", event_emitter=EventEmitter([lambda event: None]))
                else:
                    await inv.invoke("x")
                answered[0] += 1
            except Exception as e:  # noqa: BLE001 - every failure is counted
                kind, text = describe(e)
                if "another event loop" in text:
                    refused[0] += 1
                else:
                    failures[f"{kind}: {text}"] += 1
            took = time.monotonic() - started
            if took > args.limit / 10:
                slow.append(round(took, 2))

    async def worker():
        await asyncio.gather(*(task() for _ in range(args.tasks)))
        if args.hold:  # the loop stays open until every thread of the round has made its calls
            await asyncio.get_running_loop().run_in_executor(None, done.wait)

    def thread():
        try:
            for _ in range(args.runs):
                asyncio.run(worker())
        except BaseException as e:  # noqa: BLE001 - reported, never lost
            failures[f"thread: {describe(e)}"] += 1

    threads = [threading.Thread(target=thread, daemon=True) for _ in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(args.limit * 4 + args.runs)
    hung = sum(t.is_alive() for t in threads)
    return {"lifecycle": lifecycle, "answered": answered[0], "refused": refused[0], "failures": dict(failures),
            "slow": sorted(slow)[-5:], "slow_calls": len(slow), "hung_threads": hung}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("provider", choices=PROVIDERS)
    parser.add_argument("rounds")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--tasks", type=int, default=4)
    parser.add_argument("--calls", type=int, default=50)
    parser.add_argument("--limit", type=float, default=20.0)
    parser.add_argument("--hold", action="store_true")
    parser.add_argument("--switch", type=float, default=0.0, help="sys.setswitchinterval, to widen races")
    args = parser.parse_args()
    if args.switch:
        sys.setswitchinterval(args.switch)
    warnings.simplefilter("ignore")
    os.environ.update({"AWS_EC2_METADATA_DISABLED": "true", "AWS_CONFIG_FILE": os.devnull,
                       "AWS_SHARED_CREDENTIALS_FILE": os.devnull, "AWS_DEFAULT_REGION": "us-east-1"})
    make_server, make_invoker = PROVIDERS[args.provider]
    with ThreadedServer(make_server()) as server:
        for lifecycle in args.rounds.split(","):
            print(json.dumps(run_round(make_invoker, server, lifecycle, args)), flush=True)


if __name__ == "__main__":
    main()
