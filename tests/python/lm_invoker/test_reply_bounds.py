"""A provider's reply is bounded: a streamed line or event over 16 MiB, or a whole body over
256 MiB, fails the call as ProviderInternalError naming the bound, and memory stays near
the bound. Each call runs in a child process that reads its own peak memory; the fake
server runs in this one and sends the bytes in 1 MiB pieces."""

import json
import os
import subprocess
import sys

import pytest
from fakes import anthropic, google_genai, openai_chat_completions as chat

MiB = 1 << 20
PIECE = b"x" * MiB

CHILD = r"""
import asyncio, json, sys
from ravu_inference.lm_invoker import AnthropicLMInvoker, GoogleLMInvoker, OpenAIChatCompletionsLMInvoker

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
        await inv.invoke("hi", event_emitter=emitter)
    except Exception as e:
        error = e
    print(json.dumps({"class": type(error).__name__, "verbose": error.verbose(),
                      "growth_mib": (kib("VmHWM") - base) / 1024}))

asyncio.run(main(sys.argv[1], sys.argv[2], sys.argv[3] == "1"))
"""

SSE = {"content-type": "text/event-stream"}
LINE = [b"data: "] + [PIECE] * 17 + [b"\n\n"]
UNENDED_LINE = [b"data: "] + [PIECE] * 17
EVENT = [b"data: " + PIECE + b"\n"] * 17 + [b"\n"]  # lines of 1 MiB, one event of 17 MiB
BODY = [b" " * MiB] * 257

PATHS = {"chat": chat.PATH, "anthropic": anthropic.PATH,
         "google": google_genai.model_path() + ":streamGenerateContent"}


def route_normal(server, provider, streamed):
    if provider == "chat":
        if streamed:
            chat.route_stream(server, [chat.chunk({"content": "hi"}), chat.chunk({}, finish_reason="stop")])
        else:
            server.route("POST", chat.PATH, json=chat.reply())
    elif provider == "anthropic":
        anthropic.route_stream(server, anthropic.stream_of(
            [{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": "hi"}]}))
    else:
        google_genai.route_stream(server, [google_genai.reply({"text": "hi"})])


@pytest.mark.parametrize("provider, streamed, chunks, refusal, limit", [
    ("chat", True, LINE, "Refused a streamed line of more than 16 MiB", 16),
    ("chat", True, UNENDED_LINE, "Refused a streamed line of more than 16 MiB", 16),
    ("chat", True, EVENT, "Refused a server-sent event of more than 16 MiB", 16),
    ("anthropic", True, LINE, "Refused a streamed line of more than 16 MiB", 16),
    ("anthropic", True, EVENT, "Refused a server-sent event of more than 16 MiB", 16),
    ("google", True, LINE, "Refused a streamed line of more than 16 MiB", 16),
    ("chat", False, BODY, "Refused a response body of more than 256 MiB", 256),
], ids=["chat-line", "chat-unended-line", "chat-event", "anthropic-line", "anthropic-event", "google-line",
        "chat-body"])
def test_an_oversized_reply_fails_the_call_with_memory_near_the_bound(threaded_server, provider, streamed, chunks,
                                                                      refusal, limit):
    route_normal(threaded_server, provider, streamed)
    headers = SSE if streamed else {"content-type": "application/json"}
    threaded_server.route("POST", PATHS[provider], chunks=chunks, headers=headers)
    out = subprocess.run([sys.executable, "-c", CHILD, provider, threaded_server.url, str(int(streamed))],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    seen = json.loads(out.stdout)
    assert seen["class"] == "ProviderInternalError"
    assert "ResponseTooLargeError" in seen["verbose"] and refusal in seen["verbose"]
    # AddressSanitizer's allocator keeps freed blocks in quarantine and pads every block:
    # peak memory says nothing about the transport there.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert seen["growth_mib"] < 3 * limit, seen
