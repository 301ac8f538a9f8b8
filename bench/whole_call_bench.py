"""Whole-call benchmark: our invokers against the providers' own clients on the same
local recorded-reply server, then a short run of the OpenAI APIs against the real local
model. The pairs:
  - OpenAI Responses and Chat Completions: `openai`'s `AsyncOpenAI` (`responses.create`,
    `chat.completions.create`);
  - Anthropic: `anthropic`'s `AsyncAnthropic` (`beta.messages.create`, `beta.messages.stream`);
  - Google: google-genai's `Client` (`aio.models.generate_content`, `generate_content_stream`);
  - Bedrock: aioboto3's `converse` and `converse_stream`, with a client opened per call as
    our invoker does and with one client kept;
  - xAI: xai-sdk's `AsyncClient` (`chat.create(...).sample()` and `.stream()`), a client
    per call as our invoker makes one and one client kept, against a grpcio server on
    xai-sdk's servicer stubs over TLS (a self-signed certificate both clients trust through
    GRPC_DEFAULT_SSL_ROOTS_FILE_PATH), as a remote host is reached.

The server (tests/fakes' FakeServer in a few forked processes sharing one socket)
replays recorded provider replies: a whole reply, or its stream of a few hundred SSE
events (AWS event-stream frames for Bedrock). Each client runs in a fresh process, so
CPU seconds and memory are its own:
  - non-streamed calls one at a time and 50 in flight: CPU per call, calls per second;
  - bulk streams (sent as fast as the server writes, so many events arrive per read),
    one at a time and 50 in flight: CPU per event, streams per second;
  - paced streams (one event every 2 ms, as a model sends tokens), one and 50 in flight:
    CPU per event;
  - 1,000 streaming calls held at once (the reply in 50 chunks 80 ms apart): the RSS each
    call in flight adds (peak RSS growth divided by the calls held).
A floor row, "asyncio floor (bytes only)", reads the paced streams as bytes with a bare
asyncio Protocol and parses nothing: what waking the event loop for each read costs
anyone, and so the lowest paced ratio to a peer that any asyncio client can reach.
Ours runs the whole invocation (input processing, request, parsing into an LMOutput,
events through the output chain to an event emitter) with the default client
configuration (a client object per call) and, where the invoker takes a client
configuration, as "ours (persistent)" with one client kept for the invoker; the SDKs
parse into their typed response and event records, aioboto3 into its mappings. The
`openai` package is installed for the benchmark only, into build/bench-deps, appended to
`sys.path` after the project's own packages (never installed into the project's
environment); the other SDKs are test dependencies of the project.

    PYTHONPATH=build/dev/python .venv/bin/python bench/whole_call_bench.py [--quick] [--apis xai,...]
        [--memory-only]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib
import json
import os
import resource
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from forked_servers import forked_servers, run_child

ROOT = Path(__file__).resolve().parents[1]
DEPS = ROOT / "build" / "bench-deps"
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "scripts"))

# Paths under which the server answers: a whole reply, a stream sent as fast as it
# goes, a stream paced as tokens are, a stream held open long enough that 1,000 of them
# are in flight at once.
WHOLE, STREAM, PACED, HELD = "/whole", "/stream", "/paced", "/held"
PACED_PAUSE = 0.002
HELD_CHUNKS, HELD_PAUSE = 50, 0.08
MANY = 50  # calls in flight
FLOOR = "asyncio floor (bytes only)"
SERVER_PROCESSES = 4
REAL_MODEL_TOKENS = 32
PROMPT = "Say hello."
SIZES = {"full": dict(calls_1=400, calls_many=3000, streams_1=40, streams_many=400, paced_1=6, paced_many=100,
                      held=1000),
         "quick": dict(calls_1=40, calls_many=300, streams_1=5, streams_many=50, paced_1=1, paced_many=50,
                       held=100)}
# Bedrock's recorded text transcript is short: its deltas are sent this many times over in
# one stream, as a long answer's would come.
BEDROCK_REPEAT = 20
BEDROCK_KEYS = {"aws_access_key_id": "AKIDBENCH", "aws_secret_access_key": "bench-secret"}
SSE, EVENT_STREAM = "text/event-stream", "application/vnd.amazon.eventstream"


def sse_blocks(events: list) -> list[bytes]:
    from fakes.http_server import sse_text

    return [sse_text(e) for e in events]


def bedrock_frames(f) -> list[bytes]:
    events = f.recorded_events("amazon-bedrock-text.chunks.txt")
    deltas = [e for e in events if e[0] == "contentBlockDelta"]
    return [f.event_frame(*e) for e in events[:1] + deltas * BEDROCK_REPEAT + events[-3:]]


# --- our invokers, by API: (base, key, model, max_tokens, client configuration) -> invoker


def ours_openai(cls_name: str, limit: str):
    def make(base, key, model, max_tokens, config):
        from ravu_inference import lm_invoker

        hyper = {limit: max_tokens} if max_tokens else {}
        return getattr(lm_invoker, cls_name)(model, api_key=key, base_url=base, default_hyperparameters=hyper,
                                             retry_config={"timeout": 120.0},  # as for Anthropic below
                                             **config)
    return make


def ours_anthropic(base, key, model, max_tokens, config):
    from ravu_inference.lm_invoker import AnthropicLMInvoker

    return AnthropicLMInvoker(model, api_key=key, model_kwargs={"base_url": base},
                              default_hyperparameters={"max_tokens": max_tokens or 2048},
                              retry_config={"timeout": 120.0},  # 1,000 streams at once wait on the server
                              **config)


def ours_google(base, key, model, max_tokens, config):
    from ravu_inference.lm_invoker import GoogleLMInvoker

    invoker = GoogleLMInvoker(model, api_key=key, **config)
    invoker.client_params["http_options"]["base_url"] = base
    return invoker


def ours_bedrock(base, key, model, max_tokens, config):
    from ravu_inference.lm_invoker import BedrockLMInvoker

    return BedrockLMInvoker(model, BEDROCK_KEYS["aws_access_key_id"], BEDROCK_KEYS["aws_secret_access_key"],
                            model_kwargs={"endpoint_url": base}, **config)


def xai_target(base: str) -> tuple[str, str]:
    """The host and the model (which names the answer's form) of an xAI bench URL."""
    host, _, path = base.removeprefix("http://").partition("/")
    return host, path.strip("/")


def ours_xai(base, key, model, max_tokens, config):
    from ravu_inference.lm_invoker import XAILMInvoker

    host, form = xai_target(base)
    return XAILMInvoker(form, api_key=key, retry_config={"timeout": 120.0}, model_kwargs={"api_host": host},
                        **config)


# --- the providers' clients, each: (api, base, key, model, max_tokens) -> (call, stream, close, events seen)


def openai_sdk(api: str, base: str, key: str, model: str, max_tokens: int | None):
    sys.path.append(str(DEPS))
    from openai import AsyncOpenAI

    # A generous limit: 1,000 connections opened at once may wait for the server's accept.
    client = AsyncOpenAI(api_key=key, base_url=base, max_retries=0, timeout=120.0)
    seen = [0]
    messages = [{"role": "user", "content": PROMPT}]

    if api == "responses":
        limit = {"max_output_tokens": max_tokens} if max_tokens else {}

        async def call():
            r = await client.responses.create(model=model, input=PROMPT, **limit)
            assert r.output_text

        async def stream():
            text = None
            async for event in await client.responses.create(model=model, input=PROMPT, stream=True, **limit):
                seen[0] += 1
                if event.type == "response.completed":
                    text = event.response.output_text
            assert text
    else:
        limit = {"max_tokens": max_tokens} if max_tokens else {}

        async def call():
            r = await client.chat.completions.create(model=model, messages=messages, **limit)
            assert r.choices[0].message.content

        async def stream():
            parts = []
            async for chunk in await client.chat.completions.create(model=model, messages=messages, stream=True,
                                                                    stream_options={"include_usage": True}, **limit):
                seen[0] += 1
                if chunk.choices and chunk.choices[0].delta.content:
                    parts.append(chunk.choices[0].delta.content)
            assert parts

    return call, stream, client.close, seen


def anthropic_sdk(api: str, base: str, key: str, model: str, max_tokens: int | None):
    from anthropic import AsyncAnthropic

    client = AsyncAnthropic(api_key=key, base_url=base, max_retries=0, timeout=120.0)
    seen = [0]
    request = dict(model=model, max_tokens=max_tokens or 2048, messages=[{"role": "user", "content": PROMPT}])

    async def call():
        r = await client.beta.messages.create(**request)
        assert r.content

    async def stream():
        async with client.beta.messages.stream(**request) as s:
            async for _ in s:
                seen[0] += 1
            assert (await s.get_final_message()).content

    return call, stream, client.close, seen


def google_sdk(api: str, base: str, key: str, model: str, max_tokens: int | None):
    from google import genai

    client = genai.Client(api_key=key, http_options={"base_url": base, "timeout": 120_000})
    seen = [0]

    async def call():
        r = await client.aio.models.generate_content(model=model, contents=PROMPT)
        assert r.text

    async def stream():
        parts = []
        async for chunk in await client.aio.models.generate_content_stream(model=model, contents=PROMPT):
            seen[0] += 1
            if chunk.text:
                parts.append(chunk.text)
        assert parts

    return call, stream, client.aio.aclose, seen


def aioboto3_sdk(kept: bool):
    """aioboto3 with a client per call, as our invoker opens one, or one client kept open."""

    def make(api: str, base: str, key: str, model: str, max_tokens: int | None):
        import aioboto3
        from botocore.config import Config

        session = aioboto3.Session(**BEDROCK_KEYS)
        options = dict(service_name="bedrock-runtime", region_name="us-east-1", endpoint_url=base,
                       config=Config(retries={"max_attempts": 1, "mode": "standard"}, max_pool_connections=200,
                                     read_timeout=120))
        messages = [{"role": "user", "content": [{"text": PROMPT}]}]
        seen = [0]
        stack = contextlib.AsyncExitStack()
        held = []

        @contextlib.asynccontextmanager
        async def client():
            if not kept:
                async with session.client(**options) as c:
                    yield c
                return
            if not held:
                held.append(await stack.enter_async_context(session.client(**options)))
            yield held[0]

        async def call():
            async with client() as c:
                r = await c.converse(modelId=model, messages=messages)
            assert r["output"]["message"]["content"][0]["text"]

        async def stream():
            parts = []
            async with client() as c:
                r = await c.converse_stream(modelId=model, messages=messages)
                async for event in r["stream"]:
                    seen[0] += 1
                    delta = event.get("contentBlockDelta")
                    if delta and "text" in delta["delta"]:
                        parts.append(delta["delta"]["text"])
            assert parts

        return call, stream, stack.aclose, seen
    return make


def xai_sdk(kept: bool):
    def make(api: str, base: str, key: str, model: str, max_tokens: int | None):
        return xai_sdk_client(base, key, kept)
    return make


def xai_sdk_client(base: str, key: str, kept: bool):
    from xai_sdk import AsyncClient
    from xai_sdk.chat import user

    host, form = xai_target(base)
    seen = [0]

    def new_client():
        return AsyncClient(api_key=key, api_host=host, timeout=120.0, channel_options=[("grpc.enable_retries", 0)])

    one = new_client() if kept else None
    client = (lambda: one) if kept else new_client

    async def call():
        r = await client().chat.create(form, messages=[user(PROMPT)]).sample()
        assert r.content

    async def stream():
        parts = []
        async for _, chunk in client().chat.create(form, messages=[user(PROMPT)]).stream():
            seen[0] += 1
            if chunk.content:
                parts.append(chunk.content)
        assert parts

    async def close():
        if one is not None:
            await one.close()

    return call, stream, close, seen


# --- the APIs ------------------------------------------------------------------------


@dataclass(frozen=True)
class Api:
    label: str
    fake: str  # the module under tests/fakes
    reply: str  # the recorded whole reply
    stream: Callable  # fake module -> the stream's blocks, one event each
    model: str
    path: str  # of the whole reply, under the client's base
    stream_path: str
    ours: Callable  # our invoker of the API
    sdks: dict = field(default_factory=dict)  # the providers' clients, by row name
    persistent: bool = True  # the invoker takes a client configuration
    suffix: str = ""  # the client's base below the server's root
    content_type: str = SSE
    grpc: bool = False  # served by the gRPC server (xAI), not the HTTP one


GEMINI = "/v1beta/models/gemini-bench"
APIS = {
    # 373 events: an MCP call and a long text.
    "responses": Api("Responses", "openai_responses", "openai-mcp-tool.1.json",
                     lambda f: sse_blocks(f.sse(f.recorded_events("openai-mcp-tool.1.chunks.txt"))),
                     "gpt-bench", "/responses", "/responses",
                     ours_openai("OpenAILMInvoker", "max_output_tokens"), {"openai": openai_sdk}, suffix="/v1"),
    # 303 chunks of a text.
    "chat": Api("Chat Completions", "openai_chat_completions", "openai-text.json",
                lambda f: sse_blocks(f.sse(f.recorded_chunks("openai-text.chunks.txt"))),
                "gpt-bench", "/chat/completions", "/chat/completions",
                ours_openai("OpenAIChatCompletionsLMInvoker", "max_tokens"), {"openai": openai_sdk}, suffix="/v1"),
    # Text, code execution and its results.
    "anthropic": Api("Anthropic", "anthropic", "anthropic-code-execution-20250825.1.json",
                     lambda f: sse_blocks(f.sse(f.recorded_events("anthropic-code-execution-20250825.1.chunks.txt"))),
                     "claude-bench", "/v1/messages", "/v1/messages", ours_anthropic, {"anthropic": anthropic_sdk}),
    # 200 text chunks of the recorded shape and the recorded last one.
    "google": Api("Gemini", "google_genai", "google-text.json", lambda f: sse_blocks(f.sse(f.long_stream())),
                  "gemini-bench", GEMINI + ":generateContent", GEMINI + ":streamGenerateContent", ours_google,
                  {"google-genai": google_sdk}, persistent=False),
    "bedrock": Api("Bedrock", "bedrock", "amazon-bedrock-text.json", bedrock_frames, "bench",
                   "/model/bench/converse", "/model/bench/converse-stream", ours_bedrock,
                   {"aioboto3": aioboto3_sdk(kept=False), "aioboto3 (kept)": aioboto3_sdk(kept=True)},
                   persistent=False, content_type=EVENT_STREAM),
    # 200 short text chunks, then the finish reason and the usage.
    "xai": Api("xAI", "xai_grpc", "", lambda f: xai_chunks(), "grok-bench", "", "", ours_xai,
               {"xai-sdk": xai_sdk(kept=False), "xai-sdk (kept)": xai_sdk(kept=True)}, persistent=False, grpc=True),
}


def fake(api: str):
    return importlib.import_module(f"fakes.{APIS[api].fake}")


def stream_blocks(api: str) -> list[bytes]:
    return APIS[api].stream(fake(api))


def events_per_stream(api: str) -> int:
    return len(stream_blocks(api))


# --- server ------------------------------------------------------------------------


def serve(sock: socket.socket) -> None:
    from aiohttp import web

    from fakes.http_server import FakeServer

    server = FakeServer()
    for name, api in APIS.items():
        if api.grpc:
            continue
        blocks = stream_blocks(name)
        headers = {"Content-Type": api.content_type}
        server.route("POST", WHOLE + api.suffix + api.path, json=fake(name).recorded_reply(api.reply))
        step = -(-len(blocks) // HELD_CHUNKS)
        held = [b"".join(blocks[i:i + step]) for i in range(0, len(blocks), step)]
        for prefix, chunks, pause in ((STREAM, blocks, 0.0), (PACED, blocks, PACED_PAUSE), (HELD, held, HELD_PAUSE)):
            server.route("POST", prefix + api.suffix + api.stream_path, chunks=chunks, pause=pause, headers=headers)
    # Requests are not kept: the benchmark sends hundreds of thousands.
    server.requests = type("Forget", (list,), {"append": lambda self, item: None})()

    async def main():
        app = web.Application(client_max_size=1 << 30)
        app.router.add_route("*", "/{tail:.*}", server._handle)
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        await web.SockSite(runner, sock, backlog=4096).start()
        await asyncio.Event().wait()

    asyncio.run(main())


XAI_CHUNKS = 200


def xai_chunks() -> list:
    """A streamed answer as a model sends it: short text deltas, then the finish reason
    and the usage."""
    from xai_sdk.proto import chat_pb2, usage_pb2

    words = ("Hello", " there", ",", " this", " is", " a", " streamed", " answer", " from", " the", " model", ".")
    delta = lambda text: chat_pb2.Delta(role=chat_pb2.ROLE_ASSISTANT, content=text)
    chunks = [chat_pb2.GetChatCompletionChunk(id="bench", model="grok-bench", outputs=[
        chat_pb2.CompletionOutputChunk(index=0, delta=delta(words[i % len(words)]))]) for i in range(XAI_CHUNKS - 1)]
    chunks.append(chat_pb2.GetChatCompletionChunk(
        id="bench", model="grok-bench", usage=usage_pb2.SamplingUsage(prompt_tokens=12, completion_tokens=XAI_CHUNKS),
        outputs=[chat_pb2.CompletionOutputChunk(index=0, finish_reason="REASON_STOP", delta=delta(""))]))
    return chunks


def serve_xai(port: int, cert: Path, key: Path) -> None:
    """xAI's Chat service on `port` over TLS; the request's model names the answer's form."""
    import grpc
    from xai_sdk.proto import chat_pb2, chat_pb2_grpc

    chunks = xai_chunks()
    whole = chat_pb2.GetChatCompletionResponse(
        id="bench", model="grok-bench", usage=chunks[-1].usage,
        outputs=[chat_pb2.CompletionOutput(index=0, finish_reason="REASON_STOP", message=chat_pb2.CompletionMessage(
            role=chat_pb2.ROLE_ASSISTANT, content="".join(c.outputs[0].delta.content for c in chunks)))])
    forms = {STREAM: (chunks, 0.0), PACED: (chunks, PACED_PAUSE), HELD: (chunks[:HELD_CHUNKS], HELD_PAUSE)}

    class Chat(chat_pb2_grpc.ChatServicer):
        async def GetCompletion(self, request, context):
            return whole

        async def GetCompletionChunk(self, request, context):
            sent, pause = forms["/" + request.model]
            for chunk in sent:
                if pause:
                    await asyncio.sleep(pause)
                yield chunk

    async def main():
        server = grpc.aio.server()
        chat_pb2_grpc.add_ChatServicer_to_server(Chat(), server)
        server.add_secure_port(f"127.0.0.1:{port}", grpc.ssl_server_credentials([(key.read_bytes(), cert.read_bytes())]))
        await server.start()
        await server.wait_for_termination()

    asyncio.run(main())


@contextlib.contextmanager
def forked_xai_server():
    """Yields the address of a forked gRPC server over TLS (one process: grpcio serves every
    connection of a port in the process that bound it); the clients, children of this
    process, trust its certificate."""
    import multiprocessing
    import tempfile

    from fakes.fixtures import make_self_signed

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with tempfile.TemporaryDirectory() as folder:
        cert, key = make_self_signed(Path(folder))
        os.environ["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = str(cert)
        server = multiprocessing.get_context("fork").Process(target=serve_xai, args=(port, cert, key), daemon=True)
        server.start()
        time.sleep(1.5)
        try:
            yield f"http://127.0.0.1:{port}"
        finally:
            server.terminate()


# --- clients -----------------------------------------------------------------------


def ours(api: str, base: str, key: str, model: str, max_tokens: int | None, persistent: bool = False):
    """(call, stream, close, events seen) for our invoker of `api` at `base`: with the
    default client configuration (a client per call), or one client kept throughout."""
    from ravu_core import EventEmitter
    from ravu_inference.schema import ClientConfig, ClientLifecycle

    config = {"client_config": ClientConfig(lifecycle=ClientLifecycle.PERSISTENT)} if persistent else {}
    invoker = APIS[api].ours(base, key, model, max_tokens, config)
    seen = [0]

    def handler(event):
        seen[0] += 1

    emitter = EventEmitter([handler])

    async def call():
        out = await invoker.invoke(PROMPT)
        assert out.text

    async def stream():
        out = await invoker.invoke(PROMPT, event_emitter=emitter)
        assert out.text

    return call, stream, invoker.release_resources, seen


def asyncio_floor(api: str, base: str, key: str, model: str, max_tokens: int | None):
    """(call, stream, close, events seen) that only read each reply's bytes: a bare asyncio
    Protocol on a new connection per request, nothing parsed. No client on asyncio can cost
    less per event than this, so it bounds what any ratio to a peer can be."""
    from urllib.parse import urlsplit

    where = urlsplit(base)
    body = json.dumps({"model": model, "stream": True}).encode()

    def request(path: str) -> bytes:
        return (f"POST {where.path}{path} HTTP/1.1\r\nHost: {where.netloc}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body

    class Reader(asyncio.Protocol):
        def __init__(self, done):
            self.done = done

        def data_received(self, data):
            pass

        def connection_lost(self, exc):
            if not self.done.done():
                self.done.set_result(None)

    async def exchange(path: str):
        loop = asyncio.get_running_loop()
        done = loop.create_future()
        transport, _ = await loop.create_connection(lambda: Reader(done), where.hostname, where.port)
        transport.write(request(path))
        await done

    async def close():
        pass

    return (lambda: exchange(APIS[api].path)), (lambda: exchange(APIS[api].stream_path)), close, [0]


def clients_of(api: str) -> dict[str, Callable]:
    rows = {"ours": ours}
    if APIS[api].persistent:
        rows["ours (persistent)"] = lambda *a: ours(*a, persistent=True)
    if not APIS[api].grpc:
        rows[FLOOR] = asyncio_floor
    return {**rows, **APIS[api].sdks}


def client_of(client: str, api: str, url: str, prefix: str):
    """(call, stream, close, events seen) for row `client` of `api`, at the server's `prefix`."""
    return clients_of(api)[client](api, url + prefix + APIS[api].suffix, "sk-bench", APIS[api].model, None)


async def run_in_flight(fn, count: int, in_flight: int) -> tuple[float, float]:
    """Runs `fn` `count` times, `in_flight` at a time: (wall seconds, CPU seconds)."""
    left = [count]

    async def worker():
        while left[0] > 0:
            left[0] -= 1
            await fn()

    wall, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(*(worker() for _ in range(min(in_flight, count))))
    return time.perf_counter() - wall, time.process_time() - cpu


def rss_mb() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


async def measure(client: str, api: str, url: str, size: dict) -> dict:
    events = events_per_stream(api)
    call, stream, close, _ = client_of(client, api, url, WHOLE)
    _, streamed, close_stream, _ = client_of(client, api, url, STREAM)
    _, paced, close_paced, _ = client_of(client, api, url, PACED)
    for _ in range(20):  # connections and caches warm
        await call()
        await streamed()
    out = {}
    for n, name in ((1, "1"), (MANY, "many")):
        if client == FLOOR:  # a connection per request: a floor of paced events only
            count = size[f"paced_{name}"]
            out[f"paced_cpu_{name}"] = (await run_in_flight(paced, count, n))[1] / (count * events)
            continue
        count = size[f"calls_{name}"]
        wall, cpu = await run_in_flight(call, count, n)
        out[f"call_cpu_{name}"], out[f"calls_s_{name}"] = cpu / count, count / wall
        count = size[f"streams_{name}"]
        wall, cpu = await run_in_flight(streamed, count, n)
        out[f"event_cpu_{name}"], out[f"streams_s_{name}"] = cpu / (count * events), count / wall
        count = size[f"paced_{name}"]
        wall, cpu = await run_in_flight(paced, count, n)
        out[f"paced_cpu_{name}"] = cpu / (count * events)
    await close()
    await close_stream()
    await close_paced()
    return out


async def measure_memory(client: str, api: str, url: str, size: dict) -> dict:
    _, stream, close, seen = client_of(client, api, url, HELD)
    await stream()
    before = rss_mb()
    count = size["held"]
    await asyncio.gather(*(stream() for _ in range(count)))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    await close()
    return {"held_kb": (peak - before) * 1024 / count}


def client_main(args) -> None:
    size = SIZES[args.size]
    runner = measure_memory if args.memory else measure
    print(json.dumps(asyncio.run(runner(args.client, args.api, args.url, size))))


# --- the real model --------------------------------------------------------------


async def real_model_run(server, calls: int) -> dict:
    out = {}
    base = server.base_url
    for api in ("responses", "chat"):  # the OpenAI APIs, which the local model speaks
        for client, make in clients_of(api).items():
            call, stream, close, _ = make(api, base, server.api_key, server.model, REAL_MODEL_TOKENS)
            await call()  # the prompt is cached from here on, for every client alike
            wall, cpu = await run_in_flight(call, calls, 1)
            swall, scpu = await run_in_flight(stream, calls, 1)
            out[f"{client} {api}"] = (wall / calls, cpu / calls, swall / calls, scpu / calls)
            await close()
    return out


def real_model_main(calls: int) -> None:
    from local_model import start_local_model

    with start_local_model(api_key="sk-local-bench") as server:
        print(json.dumps(asyncio.run(real_model_run(server, calls))))


# --- driver ------------------------------------------------------------------------


def ensure_sdk() -> None:
    probe = [sys.executable, "-c", f"import sys; sys.path.append({str(DEPS)!r}); import openai"]
    if subprocess.run(probe, capture_output=True).returncode == 0:
        return
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--target", str(DEPS), "openai>=1.60,<4"],
                   check=True)


def child(*argv: str) -> dict:
    return run_child(__file__, *argv)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a small run, to check that it works")
    parser.add_argument("--client")
    parser.add_argument("--api")
    parser.add_argument("--url")
    parser.add_argument("--size", default="full")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--real-model", type=int, default=0)
    parser.add_argument("--apis", help="the APIs to run, comma-separated (default: all)")
    parser.add_argument("--no-real-model", action="store_true", help="skip the run against the real model")
    parser.add_argument("--memory-only", action="store_true",
                        help="only the RSS per streaming call in flight (no CPU runs, no real model)")
    args = parser.parse_args()
    if args.real_model:
        return real_model_main(args.real_model)
    if args.client:
        return client_main(args)

    ensure_sdk()
    size = "quick" if args.quick else "full"
    load = os.getloadavg()
    apis = args.apis.split(",") if args.apis else list(APIS)
    if unknown := set(apis) - set(APIS):
        sys.exit(f"unknown APIs: {', '.join(sorted(unknown))} (known: {', '.join(APIS)})")
    results: dict[tuple[str, str], dict] = {}
    with forked_servers(serve, SERVER_PROCESSES) as url, forked_xai_server() as grpc_url:
        for api in apis:
            for client in clients_of(api):
                common = ["--client", client, "--api", api, "--url", grpc_url if APIS[api].grpc else url,
                          "--size", size]
                if client == FLOOR and args.memory_only:
                    continue
                cpu = {} if args.memory_only else child(*common)
                results[api, client] = {**cpu, **({} if client == FLOOR else child(*common, "--memory"))}
    real = {} if args.no_real_model or args.memory_only else child("--real-model", "3" if args.quick else "10")
    (report_memory if args.memory_only else report)(results, real, SIZES[size])
    print("\nLoad average (1 / 5 / 15 min) at the start: %.2f / %.2f / %.2f; at the end: %.2f / %.2f / %.2f"
          % (*load, *os.getloadavg()))


def report_memory(results: dict, real: dict, size: dict) -> None:
    print(f"Held: {size['held']} streaming calls in flight, {HELD_CHUNKS} chunks {HELD_PAUSE * 1e3:.0f} ms apart.")
    print("| API | client | RSS per streaming call in flight | ÷ peer |")
    print("|---|---|---|---|")
    for (api, client), r in results.items():
        ratios = " / ".join(f"{r['held_kb'] / results[api, sdk]['held_kb']:.2f} ({sdk})"
                            for sdk in APIS[api].sdks if client not in APIS[api].sdks)
        print(f"| {api} | {client} | {r['held_kb']:.1f} KB | {ratios} |")


def report(results: dict, real: dict, size: dict) -> None:
    apis = list(dict.fromkeys(api for api, _ in results))
    streams = ", ".join(f"{events_per_stream(name)} ({APIS[name].label})" for name in apis)
    print(f"Recorded replies on a local server; streams of {streams} events; paced: one event every "
          f"{PACED_PAUSE * 1e3:.0f} ms; held: {size['held']} calls in flight, {HELD_CHUNKS} chunks "
          f"{HELD_PAUSE * 1e3:.0f} ms apart. Load average at the end: "
          + " ".join(f"{x:.2f}" for x in os.getloadavg()))
    head = (f"| API | client | CPU/call µs (1 / {MANY} in flight) | calls/s (1 / {MANY}) "
            f"| CPU/event µs, bulk (1 / {MANY}) | streams/s, bulk (1 / {MANY}) | CPU/event µs, paced (1 / {MANY}) "
            "| RSS per streaming call in flight |")
    print(head)
    print("|" + "---|" * 8)
    def pair(r: dict, key: str, scale: float, digits: int) -> str:
        if f"{key}_1" not in r:
            return "—"
        return f"{r[f'{key}_1'] * scale:.{digits}f} / {r[f'{key}_many'] * scale:.{digits}f}"

    for (api, client), r in results.items():
        held = f"{r['held_kb']:.0f} KB" if "held_kb" in r else "—"
        print(f"| {api} | {client} | {pair(r, 'call_cpu', 1e6, 0)} | {pair(r, 'calls_s', 1, 0)} "
              f"| {pair(r, 'event_cpu', 1e6, 1)} | {pair(r, 'streams_s', 1, 1)} | {pair(r, 'paced_cpu', 1e6, 1)} "
              f"| {held} |")
    print(f"\n| API | client | ÷ | CPU/call (1 / {MANY}) | CPU/event, bulk (1 / {MANY}) "
          f"| CPU/event, paced (1 / {MANY}) | RSS per call in flight |")
    print("|---|---|---|---|---|---|---|")
    for api in apis:
        for sdk in APIS[api].sdks:
            s = results[api, sdk]
            for client in clients_of(api):
                if client in APIS[api].sdks:
                    continue
                o = results[api, client]

                def ratio(key: str) -> str:
                    if f"{key}_1" not in o:
                        return "—"
                    return f"{o[f'{key}_1'] / s[f'{key}_1']:.2f} / {o[f'{key}_many'] / s[f'{key}_many']:.2f}"

                held = f"{o['held_kb'] / s['held_kb']:.2f}" if "held_kb" in o else "—"
                print(f"| {api} | {client} | {sdk} | {ratio('call_cpu')} | {ratio('event_cpu')} "
                      f"| {ratio('paced_cpu')} | {held} |")
    if not real:
        return
    print("\nThe real model (SmolLM2-135M on llama.cpp), calls one at a time:")
    print("| client | API | wall per call ms | client CPU per call ms | wall per stream ms | client CPU per stream ms |")
    print("|---|---|---|---|---|---|")
    for name, (wall, cpu, swall, scpu) in real.items():
        client, api = name.rsplit(" ", 1)
        print(f"| {client} | {api} | {wall * 1e3:.0f} | {cpu * 1e3:.2f} | {swall * 1e3:.0f} | {scpu * 1e3:.2f} |")


if __name__ == "__main__":
    main()
