"""Whole-call benchmark: our OpenAI Responses, Chat Completions, Anthropic and Google
invokers against the providers' own SDKs (`openai`'s `AsyncOpenAI`: `responses.create`,
`chat.completions.create`; `anthropic`'s `AsyncAnthropic`: `beta.messages.create`,
`beta.messages.stream`; `google-genai`'s `Client`: `aio.models.generate_content` and
`generate_content_stream`; `xai-sdk`'s `AsyncClient`: `chat.create(...).sample()` and
`.stream()`, a client per call as the xAI invoker makes one) on the same local
recorded-reply server (for xAI, a grpcio server on xai-sdk's servicer stubs), then a short
run of the OpenAI APIs against the real local model.

The server (tests/fakes' FakeServer in a few forked processes sharing one socket)
replays recorded provider replies: a whole reply, or its stream of a few hundred SSE
events. Each client runs in a fresh process, so CPU seconds and memory are its own:
  - non-streamed calls one at a time and 100 in flight: CPU per call, calls per second;
  - streamed calls one at a time and 100 in flight: CPU per event, streams per second,
    with the events sent in bulk and paced a few milliseconds apart as a model sends them;
  - 1,000 concurrent streams held open by a slow server: memory they add (peak RSS).
Ours runs the whole invocation (input processing, request, parsing into an LMOutput,
events through the output chain to an event emitter); the SDK parses into its typed
response and event records. The `openai` package is installed for the benchmark only,
into build/bench-deps, appended to `sys.path` after the project's own packages (never
installed into the project's environment).

    PYTHONPATH=build/dev/python .venv/bin/python bench/whole_call_bench.py [--quick]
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
from pathlib import Path

from forked_servers import forked_servers

ROOT = Path(__file__).resolve().parents[1]
DEPS = ROOT / "build" / "bench-deps"
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "scripts"))

# The recorded replies: a Responses answer of 373 streamed events (an MCP call and a long
# text), a Chat Completions answer of 303 chunks, and a Gemini answer streamed as 201
# chunks of the recorded shape. Each row: fake module, whole reply, stream, the path of
# the whole reply and that of the stream.
GEMINI = "/v1beta/models/gemini-bench"
APIS = {
    "responses": ("openai_responses", "openai-mcp-tool.1.json", "openai-mcp-tool.1.chunks.txt", "/v1/responses",
                  "/v1/responses"),
    "chat": ("openai_chat_completions", "openai-text.json", "openai-text.chunks.txt", "/v1/chat/completions",
             "/v1/chat/completions"),
    "google": ("google_genai", "google-text.json", None, GEMINI + ":generateContent",
               GEMINI + ":streamGenerateContent"),
    # 247 events: text, code execution and its results.
    "anthropic": ("anthropic", "anthropic-code-execution-20250825.1.json",
                  "anthropic-code-execution-20250825.1.chunks.txt", "/v1/messages", "/v1/messages"),
}
SDK_NAMES = {"responses": "openai", "chat": "openai", "anthropic": "anthropic", "google": "google-genai",
             "xai": "xai-sdk"}
# xAI answers over gRPC: its own server, whose model names pick the answer's form.
XAI = "xai"
XAI_CHUNKS = 200
# Paths under which the server answers: a whole reply, a stream sent as fast as it
# goes, a stream sent slowly enough that 1,000 of them are open at once.
WHOLE, STREAM, PACED, SLOW = "/whole", "/stream", "/paced", "/slow"
SLOW_PAUSE = 0.004
PACED_PAUSE = 0.002
SERVER_PROCESSES = 4
REAL_MODEL_TOKENS = 32
SIZES = {"full": dict(calls_1=400, calls_100=3000, streams_1=40, streams_100=400, paced_1=5, paced_100=100,
                      open_streams=1000),
         "quick": dict(calls_1=40, calls_100=300, streams_1=5, streams_100=40, paced_1=2, paced_100=20,
                       open_streams=100)}


def fake(api: str):
    return importlib.import_module(f"fakes.{APIS[api][0]}")


def recorded(api: str) -> tuple[dict, list[str]]:
    _, whole, chunks, _, _ = APIS[api]
    helper = fake(api)
    if api == "google":
        lines = helper.long_stream()
    else:
        lines = helper.recorded_events(chunks) if api in ("responses", "anthropic") else helper.recorded_chunks(chunks)
    return helper.recorded_reply(whole), lines


def events_per_stream(api: str) -> int:
    return XAI_CHUNKS if api == XAI else len(recorded(api)[1])


# --- server ------------------------------------------------------------------------


def serve(sock: socket.socket) -> None:
    from aiohttp import web

    from fakes.http_server import FakeServer

    server = FakeServer()
    for api in APIS:
        helper = fake(api)
        reply, lines = recorded(api)
        path, stream_path = APIS[api][3], APIS[api][4]
        events = helper.sse(lines)
        server.route("POST", WHOLE + path, json=reply)
        server.route("POST", STREAM + stream_path, sse=events)
        server.route("POST", PACED + stream_path, sse=events, pause=PACED_PAUSE)
        server.route("POST", SLOW + stream_path, sse=events, pause=SLOW_PAUSE)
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


# --- the xAI gRPC server -------------------------------------------------------------


def xai_chunks() -> list:
    """A streamed answer as a model sends it: short text deltas, then the finish reason
    and the usage."""
    from xai_sdk.proto import chat_pb2, usage_pb2

    words = ("Hello", " there", ",", " this", " is", " a", " streamed", " answer", " from", " the", " model", ".")
    chunks = [chat_pb2.GetChatCompletionChunk(
        id="bench", model="grok-bench",
        outputs=[chat_pb2.CompletionOutputChunk(index=0, delta=chat_pb2.Delta(
            role=chat_pb2.ROLE_ASSISTANT, content=words[i % len(words)]))]) for i in range(XAI_CHUNKS - 1)]
    chunks.append(chat_pb2.GetChatCompletionChunk(
        id="bench", model="grok-bench", usage=usage_pb2.SamplingUsage(prompt_tokens=12, completion_tokens=XAI_CHUNKS),
        outputs=[chat_pb2.CompletionOutputChunk(index=0, finish_reason="REASON_STOP",
                                                delta=chat_pb2.Delta(role=chat_pb2.ROLE_ASSISTANT))]))
    return chunks


def serve_xai(port: int) -> None:
    import grpc
    from xai_sdk.proto import chat_pb2, chat_pb2_grpc

    chunks = xai_chunks()
    whole = chat_pb2.GetChatCompletionResponse(
        id="bench", model="grok-bench", usage=chunks[-1].usage,
        outputs=[chat_pb2.CompletionOutput(index=0, finish_reason="REASON_STOP", message=chat_pb2.CompletionMessage(
            role=chat_pb2.ROLE_ASSISTANT, content="".join(c.outputs[0].delta.content for c in chunks)))])
    pauses = {STREAM: 0.0, PACED: PACED_PAUSE, SLOW: SLOW_PAUSE}

    class Chat(chat_pb2_grpc.ChatServicer):
        async def GetCompletion(self, request, context):
            return whole

        async def GetCompletionChunk(self, request, context):
            pause = pauses["/" + request.model]  # the model names the answer's form
            for chunk in chunks:
                if pause:
                    await asyncio.sleep(pause)
                yield chunk

    async def main():
        # Not SO_REUSEPORT: with it, grpcio now and then stops sending a stream midway to
        # our client, so each process has a port of its own.
        server = grpc.aio.server(options=[("grpc.so_reuseport", 0)])
        chat_pb2_grpc.add_ChatServicer_to_server(Chat(), server)
        server.add_insecure_port(f"127.0.0.1:{port}")
        await server.start()
        await server.wait_for_termination()

    asyncio.run(main())


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def forked_xai_servers(processes: int):
    """Yields "http://127.0.0.1:<port>+<port>+...": `processes` forked gRPC servers, one
    port each; the clients take them in turn."""
    import multiprocessing

    ports = [free_port() for _ in range(processes)]
    context = multiprocessing.get_context("fork")
    servers = [context.Process(target=serve_xai, args=(port,), daemon=True) for port in ports]
    for p in servers:
        p.start()
    time.sleep(1.5)
    try:
        yield "http://127.0.0.1:" + "+".join(map(str, ports))
    finally:
        for p in servers:
            p.terminate()


def xai_target(base: str) -> tuple[list[str], str]:
    """The hosts and the model (the answer's form) of an xAI bench URL."""
    hosts, _, path = base.removeprefix("http://").partition("/")
    address, _, ports = hosts.partition(":")
    return [f"{address}:{p}" for p in ports.split("+")], path.split("/")[0]


# --- clients -----------------------------------------------------------------------

PROMPT = "Say hello."


def limit_of(api: str, max_tokens: int | None) -> dict:
    if max_tokens is None:
        return {}
    return {"max_output_tokens" if api == "responses" else "max_tokens": max_tokens}


def ours(api: str, base: str, key: str = "sk-bench", model: str = "gpt-bench", max_tokens: int | None = None):
    """(call, stream, close, events seen) for our invoker of `api` at `base`."""
    from ravu_core import EventEmitter
    from ravu_inference import lm_invoker
    from ravu_inference.schema import ClientConfig, ClientLifecycle

    if api == "anthropic":
        return ours_anthropic(base, key, model, max_tokens)
    if api == XAI:
        return ours_xai(base, key)
    if api == "google":
        invoker = lm_invoker.GoogleLMInvoker("gemini-bench", api_key=key)
        invoker.client_params["http_options"]["base_url"] = base.removesuffix("/v1")
    else:
        cls = lm_invoker.OpenAILMInvoker if api == "responses" else lm_invoker.OpenAIChatCompletionsLMInvoker
        invoker = cls(model, api_key=key, base_url=base, default_hyperparameters=limit_of(api, max_tokens),
                      client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT))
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


async def _nothing():
    pass


def ours_xai(base: str, key: str):
    """Our xAI invoker, one per server: calls take them in turn."""
    from itertools import cycle

    from ravu_core import EventEmitter
    from ravu_inference.lm_invoker import XAILMInvoker

    hosts, form = xai_target(base)
    invokers = cycle([XAILMInvoker(form, api_key=key, retry_config={"timeout": 120.0},
                                   model_kwargs={"api_host": host, "use_insecure_channel": True}) for host in hosts])
    seen = [0]
    emitter = EventEmitter([lambda event: seen.__setitem__(0, seen[0] + 1)])

    async def call():
        assert (await next(invokers).invoke(PROMPT)).text

    async def stream():
        assert (await next(invokers).invoke(PROMPT, event_emitter=emitter)).text

    return call, stream, _nothing, seen


def ours_anthropic(base: str, key: str, model: str, max_tokens: int | None):
    from ravu_core import EventEmitter
    from ravu_inference.lm_invoker import AnthropicLMInvoker
    from ravu_inference.schema import ClientConfig, ClientLifecycle

    invoker = AnthropicLMInvoker(model, api_key=key, model_kwargs={"base_url": base.removesuffix("/v1")},
                                 default_hyperparameters={"max_tokens": max_tokens or 2048},
                                 retry_config={"timeout": 120.0},  # 1,000 streams at once wait on the server
                                 client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT))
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


def sdk_anthropic(base: str, key: str, model: str, max_tokens: int | None):
    """The `anthropic` package's client (a test dependency of the project)."""
    from anthropic import AsyncAnthropic

    client = AsyncAnthropic(api_key=key, base_url=base.removesuffix("/v1"), max_retries=0, timeout=120.0)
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


def google_sdk(base: str, key: str):
    """(call, stream, close, events seen) for google-genai's client at `base`."""
    from google import genai

    client = genai.Client(api_key=key, http_options={"base_url": base.removesuffix("/v1")})
    seen = [0]

    async def call():
        r = await client.aio.models.generate_content(model="gemini-bench", contents=PROMPT)
        assert r.text

    async def stream():
        parts = []
        async for chunk in await client.aio.models.generate_content_stream(model="gemini-bench", contents=PROMPT):
            seen[0] += 1
            if chunk.text:
                parts.append(chunk.text)
        assert parts

    return call, stream, client.aio.aclose, seen


def xai_sdk(base: str, key: str):
    """xai-sdk's client (a test dependency of the project), a new one per call."""
    from itertools import cycle

    from xai_sdk import AsyncClient
    from xai_sdk.chat import user

    hosts, form = xai_target(base)
    turn = cycle(hosts)
    seen = [0]

    def client():
        return AsyncClient(api_key=key, api_host=next(turn), use_insecure_channel=True, timeout=120.0,
                           channel_options=[("grpc.enable_retries", 0)])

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

    return call, stream, _nothing, seen


def sdk(api: str, base: str, key: str = "sk-bench", model: str = "gpt-bench", max_tokens: int | None = None):
    """(call, stream, close, events seen) for the provider SDK's client of `api`."""
    if api == XAI:
        return xai_sdk(base, key)
    if api == "anthropic":
        return sdk_anthropic(base, key, model, max_tokens)
    if api == "google":
        return google_sdk(base, key)
    sys.path.append(str(DEPS))
    from openai import AsyncOpenAI

    client = AsyncOpenAI(api_key=key, base_url=base, max_retries=0)
    seen = [0]
    messages = [{"role": "user", "content": PROMPT}]
    limit = limit_of(api, max_tokens)

    if api == "responses":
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


CLIENTS = {"ours": ours, "sdk": sdk}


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
    call, stream, close, _ = CLIENTS[client](api, url + WHOLE + "/v1")
    _, streamed, close_stream, _ = CLIENTS[client](api, url + STREAM + "/v1")
    _, paced, close_paced, _ = CLIENTS[client](api, url + PACED + "/v1")
    for _ in range(20):  # connections and caches warm
        await call()
        await streamed()
    await paced()
    out = {}
    for n in (1, 100):
        count = size[f"calls_{n}"]
        wall, cpu = await run_in_flight(call, count, n)
        out[f"call_cpu_{n}"], out[f"calls_s_{n}"] = cpu / count, count / wall
        count = size[f"streams_{n}"]
        wall, cpu = await run_in_flight(streamed, count, n)
        out[f"event_cpu_{n}"], out[f"streams_s_{n}"] = cpu / (count * events), count / wall
        count = size[f"paced_{n}"]
        wall, cpu = await run_in_flight(paced, count, n)
        out[f"paced_cpu_{n}"] = cpu / (count * events)
    await close()
    await close_stream()
    await close_paced()
    return out


async def measure_memory(client: str, api: str, url: str, size: dict) -> dict:
    _, stream, close, seen = CLIENTS[client](api, url + SLOW + "/v1")
    await stream()
    before = rss_mb()
    count = size["open_streams"]
    await asyncio.gather(*(stream() for _ in range(count)))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    await close()
    return {"stream_mb": peak - before, "streams": count}


def client_main(args) -> None:
    size = SIZES[args.size]
    runner = measure_memory if args.memory else measure
    print(json.dumps(asyncio.run(runner(args.client, args.api, args.url, size))))


# --- the real model --------------------------------------------------------------


async def real_model_run(server, calls: int) -> dict:
    out = {}
    base = server.base_url
    for api in ("responses", "chat"):  # the local model speaks the OpenAI APIs only
        for client in CLIENTS:
            call, stream, close, _ = CLIENTS[client](api, base, key=server.api_key, model=server.model,
                                                     max_tokens=REAL_MODEL_TOKENS)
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
    done = subprocess.run([sys.executable, __file__, *argv], capture_output=True, text=True, env=os.environ)
    if done.returncode:
        sys.exit(f"{' '.join(argv)} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="a small run, to check that it works")
    parser.add_argument("--client")
    parser.add_argument("--api")
    parser.add_argument("--url")
    parser.add_argument("--size", default="full")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--real-model", type=int, default=0)
    args = parser.parse_args()
    if args.real_model:
        return real_model_main(args.real_model)
    if args.client:
        return client_main(args)

    ensure_sdk()
    size = "quick" if args.quick else "full"
    results: dict[tuple[str, str], dict] = {}
    with forked_servers(serve, SERVER_PROCESSES) as url, forked_xai_servers(SERVER_PROCESSES) as xai_url:
        for api in (*APIS, XAI):
            for client in CLIENTS:
                common = ["--client", client, "--api", api, "--url", xai_url if api == XAI else url, "--size", size]
                results[api, client] = {**child(*common), **child(*common, "--memory")}
    real = child("--real-model", "3" if args.quick else "10")
    report(results, real, SIZES[size])


def report(results: dict, real: dict, size: dict) -> None:
    print(f"Recorded replies on a local server; streams of {events_per_stream('responses')} (Responses), "
          f"{events_per_stream('chat')} (Chat Completions), {events_per_stream('google')} (Gemini) and "
          f"{XAI_CHUNKS} (xAI, over gRPC) events, in bulk "
          f"and paced {PACED_PAUSE * 1e3:.0f} ms apart; memory for {size['open_streams']} open streams.")
    head = ("| API | client | CPU/call µs (1 / 100 in flight) | calls/s (1 / 100) | CPU/event µs (1 / 100) "
            "| CPU/paced event µs (1 / 100) | streams/s (1 / 100) | MB for open streams |")
    print(head)
    print("|" + "---|" * 8)
    for (api, client), r in results.items():
        name = SDK_NAMES[api] if client == "sdk" else client
        print(f"| {api} | {name} | {r['call_cpu_1'] * 1e6:.0f} / {r['call_cpu_100'] * 1e6:.0f} "
              f"| {r['calls_s_1']:.0f} / {r['calls_s_100']:.0f} "
              f"| {r['event_cpu_1'] * 1e6:.1f} / {r['event_cpu_100'] * 1e6:.1f} "
              f"| {r['paced_cpu_1'] * 1e6:.1f} / {r['paced_cpu_100'] * 1e6:.1f} "
              f"| {r['streams_s_1']:.1f} / {r['streams_s_100']:.1f} | {r['stream_mb']:.0f} |")
    print("\n| API | SDK ÷ ours: CPU/call (1 / 100) | CPU/event (1 / 100) | CPU/paced event (1 / 100) | memory |")
    print("|---|---|---|---|---|")
    for api in (*APIS, XAI):
        o, s = results[api, "ours"], results[api, "sdk"]
        print(f"| {api} | {s['call_cpu_1'] / o['call_cpu_1']:.1f}x / {s['call_cpu_100'] / o['call_cpu_100']:.1f}x "
              f"| {s['event_cpu_1'] / o['event_cpu_1']:.1f}x / {s['event_cpu_100'] / o['event_cpu_100']:.1f}x "
              f"| {s['paced_cpu_1'] / o['paced_cpu_1']:.1f}x / {s['paced_cpu_100'] / o['paced_cpu_100']:.1f}x "
              f"| {s['stream_mb'] / max(o['stream_mb'], 0.1):.1f}x |")
    print("\nThe real model (SmolLM2-135M on llama.cpp), calls one at a time:")
    print("| client | API | wall per call ms | client CPU per call ms | wall per stream ms | client CPU per stream ms |")
    print("|---|---|---|---|---|---|")
    for name, (wall, cpu, swall, scpu) in real.items():
        client, api = name.split()
        client = SDK_NAMES[api] if client == "sdk" else client
        print(f"| {client} | {api} | {wall * 1e3:.0f} | {cpu * 1e3:.2f} | {swall * 1e3:.0f} | {scpu * 1e3:.2f} |")


if __name__ == "__main__":
    main()
