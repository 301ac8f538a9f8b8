"""Run as a child process by test_clean_exit.py: `exit_child.py KIND MODE`.

MODE "plain" or "stream": one call of the invoker KIND against its local fake server (streamed
to an event emitter or not), the invoker kept at module level, then a normal exit.
MODE "daemon": streams of that invoker run on a daemon thread's loop while the process exits.
MODE "pending": streams of that invoker are left pending on the main thread's loop, which is
never closed, when the process exits; "pending+daemon" has a daemon thread's streams too;
"pending-remote" is "pending" with the fake served by a child process ("serve" mode), so that no
thread of the fake's library is left here to turn the exit's leak report off.
"""

import asyncio
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))  # tests/, for the fakes

from fakes import servers  # noqa: E402
from fakes.http_server import ThreadedServer  # noqa: E402
from fakes.streamer import Streamer  # noqa: E402

KIND, MODE = sys.argv[1], sys.argv[2]
LEFT_RUNNING = MODE in ("daemon", "pending", "pending+daemon", "pending-remote", "serve")
EVENTS = 400 if LEFT_RUNNING else 3  # streams still running at exit
PAUSE = 0.05 if LEFT_RUNNING else 0.0
STREAMS = MODE != "plain"  # a path's answers are served in order: script only those the mode asks


def chat_completions(server):
    from fakes import openai_chat_completions as f

    from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker

    if not STREAMS:
        f.route_reply(server, f.reply())
    f.route_stream(server, [f.chunk({"content": "x"}) for _ in range(EVENTS)] + [f.chunk(finish_reason="stop")])
    return OpenAIChatCompletionsLMInvoker("m", api_key="sk-test", base_url=server.url + "/v1")


def responses(server):
    from fakes import openai_responses as f

    from ravu_inference.lm_invoker import OpenAILMInvoker

    if not STREAMS:
        f.route_reply(server, f.minimal_reply())
    delta = {"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 0, "content_index": 0,
             "delta": "x"}
    done = {"type": "response.completed", "response": f.minimal_reply()}
    f.route_stream(server, [delta] * EVENTS + [done])
    return OpenAILMInvoker("gpt-test", api_key="sk-test", base_url=server.url + "/v1")


def anthropic(server):
    from fakes import anthropic as f

    from ravu_inference.lm_invoker import AnthropicLMInvoker

    if not STREAMS:
        f.route_reply(server, f.minimal_reply())
    deltas = {0: [{"type": "text_delta", "text": "x"}] * EVENTS}
    f.route_stream(server, f.stream_of([{"type": "text", "text": ""}], deltas))
    return AnthropicLMInvoker("claude-test", api_key="sk-ant", model_kwargs={"base_url": server.url})


def google(server):
    from fakes import google_genai as f

    from ravu_inference.lm_invoker import GoogleLMInvoker

    f.route_reply(server, f.reply({"text": "hello"}))
    f.route_stream(server, [f.reply({"text": "x"}, finish=None)] * EVENTS + [f.reply({"text": "!"})])
    inv = GoogleLMInvoker(f.MODEL, api_key="g-key")
    inv.client_params["http_options"]["base_url"] = server.url
    return inv


def bedrock(server):
    from fakes.bedrock import KEY_ID, SECRET

    from ravu_inference.lm_invoker import BedrockLMInvoker

    reply = {"output": {"message": {"role": "assistant", "content": [{"text": "hello"}]}},
             "stopReason": "end_turn", "usage": {"inputTokens": 3, "outputTokens": 1, "totalTokens": 4}}
    server.reply("converse", reply)
    server.stream([("messageStart", {"role": "assistant"})]
                  + [("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "x"}})] * EVENTS
                  + [("contentBlockStop", {"contentBlockIndex": 0}), ("messageStop", {"stopReason": "end_turn"})],
                  pause=PAUSE)
    return BedrockLMInvoker("us.anthropic.claude-3-5-sonnet-20240620-v1:0", KEY_ID, SECRET,
                            model_kwargs={"endpoint_url": server.url})


def xai(server):
    from fakes import xai_grpc as fx

    from ravu_inference.lm_invoker import XAILMInvoker

    fx_reply = fx.Reply([fx.completion("hello")])
    server.script("GetCompletion", *[fx_reply] * 20)
    chunks = [fx.chunk(content="x")] * EVENTS + [fx.chunk(finish=1)]
    server.script("GetCompletionChunk", *[fx.Reply(chunks, delay=PAUSE)] * 20)
    return XAILMInvoker("grok-test", api_key="sk-secret",
                        model_kwargs={"api_host": server.host, "use_insecure_channel": True})


KINDS = {"chat_completions": chat_completions, "responses": responses, "anthropic": anthropic, "google": google,
         "bedrock": bedrock, "xai": xai}


def new_server():
    return servers.new_server(KIND)


def slow_answers(server):
    """Every streamed answer of an HTTP fake pauses between its events."""
    for answers in getattr(server, "_routes", {}).values():
        for answer in answers:
            answer.pause = PAUSE


STARTED = threading.Event()


class Watching(Streamer):
    """Tells the main thread that a stream has begun."""

    async def emit(self, event):
        STARTED.set()
        await super().emit(event)


async def stream(inv):
    streamer = Watching()
    await inv.invoke("hi", event_emitter=streamer)
    return streamer


async def many(inv):
    await asyncio.gather(*(stream(inv) for _ in range(8)))


class Remote:
    """The address of a fake served by another process (MODE "serve"), which scripted it."""

    def __init__(self, url, host):
        self.url, self.host = url, host

    def __getattr__(self, name):
        return lambda *args, **kwargs: None


if MODE == "serve":  # serves KIND's fake, streams slow, until standard input closes
    server_thread = ThreadedServer(new_server())
    server = server_thread.__enter__()
    KINDS[KIND](server)
    slow_answers(server)
    print(getattr(server, "url", "-"), getattr(server, "host", "-"), flush=True)
    sys.stdin.read()
    import os

    os._exit(0)
if MODE == "pending-remote":
    # The fake runs in a process of its own: no thread of its library is left in this one
    # at exit, so what this process's loop still holds is reported if it is not freed.
    import subprocess

    served = subprocess.Popen([sys.executable, __file__, KIND, "serve"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    url, _, host = served.stdout.readline().strip().partition(" ")
    server_thread, server = None, Remote(url, host)
else:
    server_thread = ThreadedServer(new_server())
    server = server_thread.__enter__()
invoker = KINDS[KIND](server)
if MODE == "daemon":
    slow_answers(server)
    threading.Thread(target=asyncio.run, args=(many(invoker),), daemon=True).start()
    assert STARTED.wait(30), "no stream started"
    print("streaming", flush=True)  # the server's thread is a daemon too: both run on at exit
elif MODE.startswith("pending"):
    if server_thread is not None:
        slow_answers(server)
    if MODE == "pending+daemon":
        async def quietly():
            try:
                await many(invoker)
            except Exception:  # noqa: BLE001 - the server goes before these streams end
                pass

        threading.Thread(target=asyncio.run, args=(quietly(),), daemon=True).start()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    pending = [loop.create_task(stream(invoker)) for _ in range(8)]

    async def until_streaming():
        while not STARTED.is_set():
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)  # every stream under way

    loop.run_until_complete(asyncio.wait_for(until_streaming(), 30))
    # The server goes, so no thread of its own runs Python at exit; the loop is left as it
    # is, its tasks pending. (grpcio's server logs the calls it cuts short.)
    import logging

    logging.getLogger("grpc").setLevel(logging.CRITICAL)
    if server_thread is None:
        served.stdin.close()
        served.wait(30)
    else:
        server_thread.__exit__(None, None, None)
    print("streaming", flush=True)
else:
    out = asyncio.run(stream(invoker) if MODE == "stream" else invoker.invoke("hi"))
    assert (out.events if MODE == "stream" else out.outputs), out
    server_thread.__exit__(None, None, None)
    print("answered", flush=True)
