"""A provider's reply is bounded by the client: a streamed line or event over 16 MiB, a whole
body over 256 MiB or an AWS event-stream frame over its bound fails the call as
InvokerRuntimeError (the client's own limit, not the provider's failure, and not one that
waiting mends) with a message naming what was refused and the limit, and memory stays near
the bound. A large reply within the bound is held at about twice its size. Each call runs
in a child process that reads its own peak memory; the fake server runs in this one and
sends the bytes in 1 MiB pieces."""

import json
import os
import struct
import subprocess
import sys
import zlib

import pytest
from fakes import anthropic, google_genai, openai_chat_completions as chat

MiB = 1 << 20
PIECE = b"x" * MiB

CHILD = r"""
import asyncio, json, sys
from ravu_inference.lm_invoker import (AnthropicLMInvoker, BedrockLMInvoker, GoogleLMInvoker,
                                      OpenAIChatCompletionsLMInvoker)

def kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])

class Emitter:
    async def emit(self, event):
        pass

def make(provider, url):
    retry = {"max_retries": 0}
    if provider == "chat":
        return OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=url + "/v1", retry_config=retry)
    if provider == "anthropic":
        return AnthropicLMInvoker("claude-test", api_key="k", model_kwargs={"base_url": url}, retry_config=retry)
    if provider == "bedrock":
        return BedrockLMInvoker("m", model_kwargs={"endpoint_url": url}, retry_config=retry)
    inv = GoogleLMInvoker("gemini-test", api_key="k", retry_config=retry)
    inv.client_params["http_options"]["base_url"] = url
    return inv

async def main(provider, url, streamed):
    inv = make(provider, url)
    emitter = Emitter() if streamed else None
    await inv.invoke("hi", event_emitter=emitter)  # a normal reply first: what a call needs is loaded
    base = kib("VmRSS")
    open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
    try:
        out = await inv.invoke("hi", event_emitter=emitter)
        growth = (kib("VmHWM") - base) / 1024
        seen = {"class": None, "text_mib": len(out.text) / (1 << 20)}  # out.text is a new text
    except Exception as e:
        growth = (kib("VmHWM") - base) / 1024
        seen = {"class": type(e).__name__, "message": e.message, "verbose": e.verbose()}
    seen["growth_mib"] = growth
    print(json.dumps(seen))

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] == "1"))
"""

SSE = {"content-type": "text/event-stream"}
LINE = [b"data: "] + [PIECE] * 17 + [b"\n\n"]
UNENDED_LINE = [b"data: "] + [PIECE] * 17
EVENT = [b"data: " + PIECE + b"\n"] * 17 + [b"\n"]  # lines of 1 MiB, one event of 17 MiB
BODY = [b" " * MiB] * 257

PATHS = {"chat": chat.PATH, "anthropic": anthropic.PATH,
         "google": google_genai.model_path() + ":streamGenerateContent"}
INVOKERS = {"chat": "OpenAIChatCompletionsLMInvoker", "anthropic": "AnthropicLMInvoker",
            "google": "GoogleLMInvoker", "bedrock": "BedrockLMInvoker"}


def prelude(payload_length: int, headers_length: int = 0) -> bytes:
    """The 12 bytes that open an AWS event-stream frame announcing these lengths."""
    lengths = struct.pack(">II", 16 + headers_length + payload_length, headers_length)
    return lengths + struct.pack(">I", zlib.crc32(lengths))


def route_normal(server, provider, streamed):
    if provider == "chat":
        if streamed:
            chat.route_stream(server, [chat.chunk({"content": "hi"}), chat.chunk({}, finish_reason="stop")])
        else:
            server.route("POST", chat.PATH, json=chat.reply())
    elif provider == "anthropic":
        anthropic.route_stream(server, anthropic.stream_of(
            [{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": "hi"}]}))
    elif provider == "google":
        google_genai.route_stream(server, [google_genai.reply({"text": "hi"})])


def bedrock_reply(text: str) -> dict:
    return {"output": {"message": {"role": "assistant", "content": [{"text": text}]}}, "stopReason": "end_turn",
            "usage": {"inputTokens": 1, "outputTokens": 1, "totalTokens": 2}, "metrics": {"latencyMs": 1}}


def route_bedrock(server, streamed, oversized):
    if streamed:
        server.stream([("messageStart", {"role": "assistant"}), ("messageStop", {"stopReason": "end_turn"})])
        server.stream([("messageStart", {"role": "assistant"}), oversized])
    else:
        server.reply("converse", bedrock_reply("hi"))
        server.reply("converse", oversized)


def run_child(provider, url, streamed, env=None):
    out = subprocess.run([sys.executable, "-c", CHILD, provider, url, str(int(streamed))],
                         capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def under_asan():
    # AddressSanitizer's allocator keeps freed blocks in quarantine and pads every block:
    # peak memory says nothing about the transport there.
    return "libasan" in os.environ.get("LD_PRELOAD", "")


LINE_16 = "A line of the streamed reply passed the client's limit of 16 MiB"
EVENT_16 = "An event of the streamed reply passed the client's limit of 16 MiB"
BODY_256 = "The reply's body passed the client's limit of 256 MiB"
FRAME_24 = ("A frame of the streamed reply passed the client's limit of 24 MiB for its payload "
            f"(it has {25 * MiB} bytes)")
HEADERS_128 = ("A frame of the streamed reply passed the client's limit of 128 KiB for its headers "
               f"(it has {(128 << 10) + 1} bytes)")


@pytest.mark.parametrize("provider, streamed, chunks, refusal, limit", [
    ("chat", True, LINE, LINE_16, 16 * MiB),
    ("chat", True, UNENDED_LINE, LINE_16, 16 * MiB),
    ("chat", True, EVENT, EVENT_16, 16 * MiB),
    ("anthropic", True, LINE, LINE_16, 16 * MiB),
    ("anthropic", True, EVENT, EVENT_16, 16 * MiB),
    ("google", True, LINE, LINE_16, 16 * MiB),
    ("chat", False, BODY, BODY_256, 256 * MiB),
    ("bedrock", True, prelude(25 * MiB), FRAME_24, 24 * MiB),
    ("bedrock", True, prelude(0, (128 << 10) + 1), HEADERS_128, 128 << 10),
    ("bedrock", False, b" " * (257 * MiB), BODY_256, 256 * MiB),
], ids=["chat-line", "chat-unended-line", "chat-event", "anthropic-line", "anthropic-event", "google-line",
        "chat-body", "bedrock-frame-payload", "bedrock-frame-headers", "bedrock-body"])
def test_an_oversized_reply_fails_the_call_as_the_clients_refusal(threaded_server, threaded_bedrock, aws_env,
                                                                  provider, streamed, chunks, refusal, limit):
    if provider == "bedrock":
        route_bedrock(threaded_bedrock, streamed, chunks)
        url = threaded_bedrock.url
    else:
        route_normal(threaded_server, provider, streamed)
        headers = SSE if streamed else {"content-type": "application/json"}
        threaded_server.route("POST", PATHS[provider], chunks=chunks, headers=headers)
        url = threaded_server.url
    seen = run_child(provider, url, streamed)
    assert seen["class"] == "InvokerRuntimeError", seen
    assert seen["message"] == (f"[{INVOKERS[provider]}] {refusal}: the client stopped reading it, and asking "
                               "again meets the same limit.")
    assert refusal in seen["verbose"] and f"limit: {limit}\n" in seen["verbose"]
    if not under_asan():
        assert seen["growth_mib"] < 3 * max(limit / MiB, 16), seen


# A whole reply within the bound is held at about twice its size at most: the body read
# into one buffer of its announced length, parsed where it lies, and freed once parsed.
REPLY_MIB = 96


def test_a_large_whole_reply_is_held_at_about_twice_its_size(threaded_server):
    route_normal(threaded_server, "chat", False)
    threaded_server.route("POST", chat.PATH, json=chat.reply({"content": "x" * (REPLY_MIB * MiB)}))
    seen = run_child("chat", threaded_server.url, False)
    assert seen["class"] is None and seen["text_mib"] == REPLY_MIB, seen
    if not under_asan():
        assert seen["growth_mib"] < 2.3 * REPLY_MIB, seen
