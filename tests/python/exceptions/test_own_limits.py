"""The client's own bounds and resources are never retried, whatever the provider: a reply
over one of our limits (a streamed line or event, a whole body, an AWS event-stream frame,
a gRPC message, a websocket message) reaches the server exactly once with max_retries=2,
and the process out of file descriptors reads as the client's own resource limit (the
errno's text, how many are open and the limit), not as a network outage, and is not
retried either."""

import asyncio
import json
import os
import re
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

from fakes import anthropic as anthropic_fake
from fakes import google_genai, openai_chat_completions as chat_fake, openai_responses
from fakes.grpc_h2 import RawGrpcServer, grpc_frame
from fakes.streamer import Streamer
from ravu_core.retry import RetryConfig
from ravu_inference.em_invoker import OpenAIEMInvoker
from ravu_inference.exceptions import InvokerRuntimeError
from ravu_inference.lm_invoker import (AnthropicLMInvoker, BedrockLMInvoker, GoogleLMInvoker,
                                       OpenAIChatCompletionsLMInvoker, OpenAILMInvoker, XAILMInvoker)
from ravu_inference.realtime_session.pipecat_realtime_session import PipecatRealtimeSession
from tests.fakes.realtime_ws import Pushed, RealtimeFake, Recorder

TESTS = Path(__file__).resolve().parents[2]
MiB = 1 << 20
PIECE = b"x" * MiB
SSE = {"content-type": "text/event-stream"}
RETRIED = {"max_retries": 2, "base_delay": 0.01, "max_delay": 0.01, "timeout": 30}
SAME_LIMIT = ": the client stopped reading it, and asking again meets the same limit."


def prelude(payload_length: int) -> bytes:
    """The 12 bytes that open an AWS event-stream frame announcing this payload."""
    lengths = struct.pack(">II", 16 + payload_length, 0)
    return lengths + struct.pack(">I", zlib.crc32(lengths))


# --- one route per provider, each passing one of the client's bounds ---------------------------

async def over_a_line(server, path):
    server.route("POST", path, chunks=[b"data: "] + [PIECE] * 17 + [b"\n\n"], headers=SSE)
    return server


async def over_an_event(server, path):
    server.route("POST", path, chunks=[b"data: " + PIECE + b"\n"] * 17 + [b"\n"], headers=SSE)
    return server


async def over_a_body(server, path):
    server.route("POST", path, chunks=[b" " * MiB] * 257, headers={"content-type": "application/json"})
    return server


async def invoke(inv):
    return await inv.invoke("hi")


async def stream(inv):
    return await inv.invoke("hi", event_emitter=Streamer())


def chat(url):
    return OpenAIChatCompletionsLMInvoker("m", api_key="sk-test", base_url=url + "/v1", retry_config=RETRIED)


def responses(url):
    return OpenAILMInvoker("gpt-test", api_key="sk-test", base_url=url + "/v1", retry_config=RETRIED)


def anthropic(url):
    return AnthropicLMInvoker("claude-test", api_key="sk-ant", model_kwargs={"base_url": url}, retry_config=RETRIED)


def google(url):
    inv = GoogleLMInvoker("gemini-test", api_key="g-key", retry_config=RETRIED)
    inv.client_params["http_options"]["base_url"] = url
    return inv


def bedrock(url):
    return BedrockLMInvoker("m", model_kwargs={"endpoint_url": url}, retry_config=RETRIED)


def xai(host):
    return XAILMInvoker("grok-test", api_key="sk-secret", retry_config=RETRIED,
                        model_kwargs={"api_host": host, "use_insecure_channel": True})


def embeddings(url):
    return OpenAIEMInvoker("text-embedding-3-small", api_key="sk-test", base_url=url + "/v1", retry_config=RETRIED)


LINE = "A line of the streamed reply passed the client's limit of 16 MiB"
EVENT = "An event of the streamed reply passed the client's limit of 16 MiB"
BODY = "The reply's body passed the client's limit of 256 MiB"

HTTP_CASES = {
    "chat-line": (chat, chat_fake.PATH, over_a_line, stream, LINE),
    "chat-body": (chat, chat_fake.PATH, over_a_body, invoke, BODY),
    "responses-line": (responses, openai_responses.PATH, over_a_line, stream, LINE),
    "chat-event": (chat, chat_fake.PATH, over_an_event, stream, EVENT),
    "anthropic-line": (anthropic, anthropic_fake.PATH, over_a_line, stream, LINE),
    "google-line": (google, google_genai.model_path() + ":streamGenerateContent", over_a_line, stream, LINE),
    "embeddings-body": (embeddings, "/v1/embeddings", over_a_body, invoke, BODY),
}


@pytest.mark.parametrize("case", list(HTTP_CASES))
async def test_an_http_reply_over_a_bound_is_asked_for_once(fake_server, case):
    make, path, route, call, refusal = HTTP_CASES[case]
    await route(fake_server, path)
    inv = make(fake_server.url)
    with pytest.raises(InvokerRuntimeError) as caught:
        await call(inv)
    assert caught.value.message == f"[{type(inv).__name__}] {refusal}{SAME_LIMIT}"
    assert len(fake_server.requests) == 1


async def test_a_bedrock_frame_over_its_bound_is_asked_for_once(aws_env, fake_bedrock):
    fake_bedrock.stream([("messageStart", {"role": "assistant"}), prelude(25 * MiB)])
    with pytest.raises(InvokerRuntimeError) as caught:
        await stream(bedrock(fake_bedrock.url))
    assert caught.value.message == (
        "[BedrockLMInvoker] A frame of the streamed reply passed the client's limit of 24 MiB for its payload "
        f"(it has {25 * MiB} bytes){SAME_LIMIT}")
    assert len(fake_bedrock.requests) == 1


@pytest.mark.parametrize("call", [invoke, stream])
async def test_a_grpc_message_over_its_bound_is_asked_for_once(call):
    async def script(connection):
        while True:
            stream_id = (await connection.request()).stream_id
            connection.headers(stream_id)  # a message declared at 21 MiB, past the 20 MiB bound
            connection.data(stream_id, grpc_frame(b"x" * (21 << 20))[:16384])

    server = await RawGrpcServer(script).start()
    try:
        with pytest.raises(InvokerRuntimeError) as caught:
            await call(xai(server.host))
    finally:
        await server.stop()
    assert caught.value.message == ("[XAILMInvoker] A message of the gRPC reply (22020096 bytes) passed the "
                                    f"client's limit of 20 MiB{SAME_LIMIT}")
    assert len(server.requests) == 1


async def test_a_websocket_message_over_its_bound_is_asked_for_once():
    agent = await RealtimeFake(first=0, script=[b"\x00" * (16 * MiB + 1), ("sleep", 5)]).start()
    try:
        session = PipecatRealtimeSession(agent.ws_url + "/agent", retry_config=RetryConfig(**RETRIED))
        with pytest.raises(InvokerRuntimeError) as caught:
            await asyncio.wait_for(session.start([Pushed()], [Recorder()]), 30)
    finally:
        await agent.stop()
    assert caught.value.message == ("[PipecatRealtimeSession] A message of the realtime connection passed the "
                                    f"client's limit of 16 MiB{SAME_LIMIT}")
    assert len(agent.handshakes) == 1


# A protocol breach is no bound of ours: a server that broke HTTP/2 may do better on a new
# connection, so it is tried again as before.
async def test_a_protocol_breach_is_still_retried():
    from fakes.grpc_h2 import h2_frame

    async def script(connection):
        while True:
            stream_id = (await connection.request()).stream_id
            connection.write(h2_frame(0x5, 0x4, stream_id, (stream_id + 1).to_bytes(4, "big") + b"\x82"))

    server = await RawGrpcServer(script).start()
    try:
        with pytest.raises(InvokerRuntimeError, match="The server broke HTTP/2"):
            await invoke(xai(server.host))
    finally:
        await server.stop()
    assert len(server.requests) == 3


# --- the process out of file descriptors ------------------------------------------------------

# In a child process, after a first call (which loads what calls need), every descriptor
# is taken, by a lowered RLIMIT_NOFILE and dummy descriptors: a call that needs a new
# connection (to a second server) fails at once as the client's own limit, tried once;
# once the descriptors are handed back, it succeeds.
EXHAUSTED_CHILD = r"""
import asyncio, json, logging, os, resource, sys
sys.path[:0] = [sys.argv[4], os.path.dirname(sys.argv[4])]
from fakes.realtime_ws import Pushed, Recorder
from ravu_core.retry import RetryConfig

RETRIED = {"max_retries": 2, "base_delay": 0.01, "max_delay": 0.01, "timeout": 20}
kind = sys.argv[1]
retries = []
logging.getLogger("ravu_core.retry").addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: retries.append(r)})())

def make(url):
    if kind == "http":
        from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker
        inv = OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=url + "/v1", retry_config=RETRIED)
        return lambda: inv.invoke("hi")
    if kind == "grpc":
        from ravu_inference.lm_invoker import XAILMInvoker
        inv = XAILMInvoker("grok-test", api_key="k", retry_config=RETRIED,
                           model_kwargs={"api_host": url, "use_insecure_channel": True})
        return lambda: inv.invoke("hi")
    from ravu_inference.realtime_session.pipecat_realtime_session import PipecatRealtimeSession
    session = PipecatRealtimeSession(url, retry_config=RetryConfig(**RETRIED))
    return lambda: asyncio.wait_for(session.start([Pushed()], [Recorder()]), 20)

async def attempt(call):
    try:
        await call()
        return "ok"
    except Exception as e:
        return [type(e).__name__, getattr(e, "message", str(e))]

async def main():
    warm, fresh = make(sys.argv[2]), make(sys.argv[3])
    seen = {"warm": await attempt(warm)}
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    seen["exhausted"] = await attempt(fresh)
    for fd in held:
        os.close(fd)
    seen["retries"] = len(retries)
    seen["then"] = await attempt(fresh)
    print(json.dumps(seen))

asyncio.run(main())
"""

DESCRIPTORS = (r"the process reached its limit of open file descriptors \(Too many open files: 64 open in this "
               r"process, RLIMIT_NOFILE 64\)\.$")


async def run_exhausted(kind, warm, fresh):
    out = await asyncio.to_thread(subprocess.run, [sys.executable, "-c", EXHAUSTED_CHILD, kind, warm, fresh, str(TESTS)],
                                  capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout.splitlines()[-1])
    assert seen["warm"] == "ok" and seen["then"] == "ok" and seen["retries"] == 0, seen
    kind, message = seen["exhausted"]
    assert kind == "InvokerRuntimeError", seen
    return message


@pytest.fixture
async def two_servers():
    from fakes.http_server import FakeServer

    servers = [await FakeServer().start(), await FakeServer().start()]
    yield servers
    for server in servers:
        await server.stop()


async def test_no_descriptor_for_an_http_connection_is_the_clients_own_limit(two_servers):
    for server in two_servers:
        chat_fake.route_reply(server, chat_fake.reply({"role": "assistant", "content": "hi"}))
    message = await run_exhausted("http", *(server.url for server in two_servers))
    assert re.match(r"\[OpenAIChatCompletionsLMInvoker\] Could not open a connection: " + DESCRIPTORS, message), message
    assert len(two_servers[1].requests) == 1


async def test_no_descriptor_for_a_grpc_connection_is_the_clients_own_limit():
    from fakes import xai_grpc as fx

    fakes = [await fx.FakeXAI().start(), await fx.FakeXAI().start()]
    try:
        for fake in fakes:
            fake.script("GetCompletion", fx.Reply([fx.completion("hi")]))
        message = await run_exhausted("grpc", *(fake.host for fake in fakes))
    finally:
        for fake in fakes:
            await fake.stop()
    assert re.match(r"\[XAILMInvoker\] Could not open a connection to 127\.0\.0\.1 port \d+: " + DESCRIPTORS, message), message
    assert len(fakes[1].received) == 1


# UBSan checks a C++ object's dynamic type through a pipe of its own; in a process with no
# descriptor left it cannot open one and reports every object it checks there as having an
# invalid vptr. The websocket's path checks some; the HTTP and gRPC paths run there too.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="UBSan's type check needs a free descriptor")
async def test_no_descriptor_for_a_websocket_is_the_clients_own_limit():
    agent = await RealtimeFake(first=0, script=[("close", 1000)]).start()
    try:
        url = agent.ws_url + "/agent"
        message = await run_exhausted("websocket", url, url)
    finally:
        await agent.stop()
    assert re.match(r"\[PipecatRealtimeSession\] Could not open the realtime connection: " + DESCRIPTORS,
                    message), message
    assert len(agent.handshakes) == 2


# Many calls at once past a low RLIMIT_NOFILE: those without a descriptor fail as the
# client's own limit, none is retried, and the calls after them succeed.
BURST_CHILD = r"""
import asyncio, json, logging, resource, sys
from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker

retries = []
logging.getLogger("ravu_core.retry").addHandler(type("H", (logging.Handler,), {"emit": lambda s, r: retries.append(r)})())
inv = OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=sys.argv[1] + "/v1",
                                     retry_config={"max_retries": 2, "base_delay": 0.5, "timeout": 20})

async def one():
    try:
        await inv.invoke("hi")
        return "ok"
    except Exception as e:
        return [type(e).__name__, e.message]

async def main():
    await one()  # what a call needs is loaded
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    results = await asyncio.gather(*[one() for _ in range(300)])
    then = [await one() for _ in range(5)]
    print(json.dumps({"results": results, "retries": len(retries), "then": then}))

asyncio.run(main())
"""


def test_calls_past_the_descriptor_limit_fail_at_once_and_are_not_retried(threaded_server):
    threaded_server.route("POST", chat_fake.PATH, json=chat_fake.reply({"role": "assistant", "content": "hi"}),
                          delay=0.5)
    out = subprocess.run([sys.executable, "-c", BURST_CHILD, threaded_server.url], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout.splitlines()[-1])
    failed = [r for r in seen["results"] if r != "ok"]
    assert failed and len(failed) < len(seen["results"]), seen["results"][:3]
    for kind, message in failed:
        assert kind == "InvokerRuntimeError" and re.match(
            r"\[OpenAIChatCompletionsLMInvoker\] Could not open a connection: the process reached its limit of "
            r"open file descriptors \(Too many open files: \d+ open in this process, RLIMIT_NOFILE 128\)\.$",
            message), message
    assert seen["retries"] == 0
    assert seen["then"] == ["ok"] * 5
    ok = len(seen["results"]) - len(failed)
    assert len(threaded_server.requests) == 1 + ok + 5
