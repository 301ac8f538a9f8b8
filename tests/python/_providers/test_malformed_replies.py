"""Malformed replies to a streamed call, run against every streaming API we speak over
HTTP: each fails the call with a typed error whose message names what was wrong (or the
call gives the right answer), never a crash, a hang, "contact support" or a wrong answer
reported as success. The rules live in the one event stream every provider reads."""

import gzip
import json
import pathlib
import re
import subprocess
import sys

import pytest
from fakes import anthropic, google_genai, openai_chat_completions as chat, openai_responses as responses
from fakes.bedrock import event_frame, scripted
from fakes.invokers import lm_invoker
from openai.types.chat import ChatCompletion, ChatCompletionChunk

from ravu_core import EventEmitter
from ravu_core.schema import Tool
from ravu_inference.exceptions import (
    APIConnectionError,
    BaseInvokerError,
    InvokerRuntimeError,
    ProviderInternalError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)

APIS = ["chat", "responses", "anthropic", "google", "bedrock"]
PATHS = {"chat": chat.PATH, "responses": responses.PATH, "anthropic": anthropic.PATH,
         "google": google_genai.model_path() + ":streamGenerateContent"}
STREAM_TYPE = {api: "text/event-stream" for api in APIS} | {"bedrock": "application/vnd.amazon.eventstream"}
RETRY = {"max_retries": 0, "timeout": 20}
TEXT = "hello"
MARK = "@@text@@"  # where the answer's bytes go in an event, put in after JSON encoding
KEY = "Zq8X3vLk29PqWm4TnR7sYb1C"  # shaped like a credential: never shown


def invoker(api: str, url: str):
    return lm_invoker(api, url, RETRY)


def events(api) -> list[tuple[str, dict]]:
    """(name, payload) of each event of a stream answering MARK; the first event holding
    it is the one `cut` and `bad_text` spoil."""
    if api == "chat":
        return [("", chat.chunk({"role": "assistant", "content": MARK})), ("", chat.chunk({}, finish_reason="stop"))]
    if api == "responses":
        done = responses.minimal_reply(MARK)
        return [("response.created", {"type": "response.created", "response": done | {"status": "in_progress",
                                                                                     "output": []}}),
                ("response.output_text.delta", {"type": "response.output_text.delta", "item_id": "msg_1",
                                                "output_index": 0, "content_index": 0, "delta": MARK}),
                ("response.completed", {"type": "response.completed", "response": done})]
    if api == "anthropic":
        stream = anthropic.stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": MARK}]})
        return [(e["type"], e) for e in stream]
    if api == "google":
        return [("", google_genai.reply({"text": MARK}, finish=None)), ("", google_genai.reply(finish="STOP"))]
    return [("messageStart", {"role": "assistant"}),
            ("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": MARK}}),
            ("contentBlockStop", {"contentBlockIndex": 0}),
            ("messageStop", {"stopReason": "end_turn"}),
            ("metadata", {"usage": {"inputTokens": 1, "outputTokens": 1, "totalTokens": 2},
                          "metrics": {"latencyMs": 1}})]


def wire(api, evs, text: bytes = TEXT.encode()) -> list[bytes]:
    """The events in the API's wire form, the answer's bytes being `text`."""
    out = []
    for name, payload in evs:
        data = json.dumps(payload).encode().replace(MARK.encode(), text)
        if api == "bedrock":
            out.append(event_frame(name, data))
        elif name:
            out.append(b"event: " + name.encode() + b"\ndata: " + data + b"\n\n")
        else:
            out.append(b"data: " + data + b"\n\n")
    if api == "chat":
        out.append(b"data: [DONE]\n\n")
    return out


def texted(api) -> int:
    """The position of the first event that holds the answer."""
    return next(i for i, (_, payload) in enumerate(events(api)) if MARK in json.dumps(payload))


def whole_reply(api) -> dict:
    """The API's whole, non-streamed answer: what a server that ignores `stream` sends."""
    if api == "chat":
        return chat.reply({"content": TEXT})
    if api == "responses":
        return responses.minimal_reply(TEXT)
    if api == "anthropic":
        return anthropic.minimal_reply(TEXT)
    if api == "google":
        return google_genai.reply({"text": TEXT})
    return {"output": {"message": {"role": "assistant", "content": [{"text": TEXT}]}}, "stopReason": "end_turn",
            "usage": {"inputTokens": 1, "outputTokens": 1, "totalTokens": 2}, "metrics": {"latencyMs": 1}}


LOGIN = (f'<!DOCTYPE html><html><head><meta name="csrf" content="{KEY}"><title>Sign in</title></head>'
         '<body><form action="/login">' + "<p>Sign in to continue.</p>" * 50 + "</form></body></html>").encode()


def stream_of(api, text=TEXT.encode()):
    return wire(api, events(api), text), {"Content-Type": STREAM_TYPE[api]}


def cut_inside(api):
    """The stream cut halfway through the event holding the answer."""
    parts = wire(api, events(api))
    at = texted(api)
    return parts[:at] + [parts[at][: len(parts[at]) // 2]], {"Content-Type": STREAM_TYPE[api]}


def cut_between(api):
    """The stream ending cleanly right after the event holding the answer."""
    return wire(api, events(api))[: texted(api) + 1], {"Content-Type": STREAM_TYPE[api]}


def over_long(api):
    if api == "bedrock":  # a frame announcing a payload past the bound
        import struct
        import zlib

        lengths = struct.pack(">II", 16 + (25 << 20), 0)
        return [lengths + struct.pack(">I", zlib.crc32(lengths))], {"Content-Type": STREAM_TYPE[api]}
    return [b"data: "] + [b"x" * (1 << 20)] * 17, {"Content-Type": STREAM_TYPE[api]}


WIDE = 2**64  # one past the largest integer of 64 bits: json.loads reads it, simdjson does not
BEYOND_64_BITS = "a number beyond 64 bits"


def wide(api):
    """The event holding the answer with an integer past 64 bits in a member no reader reads."""
    evs = events(api)
    name, payload = evs[texted(api)]
    evs[texted(api)] = (name, payload | {"x": WIDE})
    return wire(api, evs), {"Content-Type": STREAM_TYPE[api]}


def gzipped(make):
    def make_gzipped(api):
        parts, headers = make(api)
        return [gzip.compress(b"".join(parts))], headers | {"Content-Encoding": "gzip"}

    return make_gzipped


NOT_A_STREAM = "The provider's reply to a stream request holds no event"
NOT_UTF8 = "The provider sent text that is not UTF-8 in event {ordinal} of the stream"
ORDINAL = {api: texted(api) + 1 for api in APIS}
NAMES = {"responses": " (response.output_text.delta)", "anthropic": " (content_block_delta)",
         "bedrock": " (contentBlockDelta)"}
LIMIT = {api: "A line of the streamed reply passed the client's limit of 16 MiB" for api in APIS} | {
    "bedrock": "A frame of the streamed reply passed the client's limit of 24 MiB for its payload"}

# name: (what the server sends for an API, and what the call gives: the answer's text, or
# the error's class and the texts its message holds)
CASES = {
    "gzip-stream": (gzipped(stream_of), TEXT),
    "html-login-page": (lambda api: ([LOGIN], {"Content-Type": "text/html; charset=utf-8"}),
                        (ProviderInternalError, [NOT_A_STREAM, "(content type 'text/html; charset=utf-8')",
                                                 "'<!DOCTYPE html><html><head><meta name=\"csrf\""])),
    "json-completion": (lambda api: ([json.dumps(whole_reply(api)).encode()], {"Content-Type": "application/json"}),
                        (ProviderInternalError, [NOT_A_STREAM, "(content type 'application/json'", "'{\""])),
    "gzip-json-completion": (gzipped(lambda api: ([json.dumps(whole_reply(api)).encode()],
                                                  {"Content-Type": "application/json"})),
                             (ProviderInternalError, [NOT_A_STREAM, "(content type 'application/json'", "'{\""])),
    "octet-stream": (lambda api: ([LOGIN], {}),  # the fake server's label for a body it does not name
                     (ProviderInternalError, [NOT_A_STREAM, "(content type 'application/octet-stream')"])),
    "lone-0xff": (lambda api: stream_of(api, b"\xff"), (ProviderInternalError, [NOT_UTF8, "\ufffd"])),
    "half-a-character": (lambda api: stream_of(api, b"caf\xc3"), (ProviderInternalError, [NOT_UTF8, "caf\ufffd"])),
    "latin-1": (lambda api: stream_of(api, "café".encode("latin-1")), (ProviderInternalError, [NOT_UTF8])),
    "cut-inside-an-event": (cut_inside, None),
    "cut-between-events": (cut_between, "between"),
    "over-long-line": (over_long, (InvokerRuntimeError, ["{limit}"])),
    # read whole or refused, never a chunk passed over
    "integer-beyond-64-bits": (wide, (ProviderInternalError, [BEYOND_64_BITS])),
}
# A stream that ends cleanly before its last event reads as a connection closed early.
CUT_BETWEEN = {api: (APIConnectionError, []) for api in APIS} | {"bedrock": (ProviderInternalError, [])}
FRAME = "A frame of the provider's event stream cannot be read ({})"
CUT_INSIDE = {api: (ProviderInternalError, ["The stream ended inside an event"]) for api in APIS} | {
    "bedrock": (ProviderInternalError, [FRAME.format("the stream ended inside a frame")])}


@pytest.fixture
async def serve(fake_server, fake_bedrock, aws_env):
    """Scripts what the server sends to a streamed call of an API; gives its base URL."""

    def serve_(api, parts: list[bytes], headers: dict, status: int = 200) -> str:
        if api == "bedrock":
            fake_bedrock.respond("converse_stream", lambda r: scripted(status, b"", headers, parts))
            return fake_bedrock.url
        fake_server.route("POST", PATHS[api], status=status, chunks=parts, headers=headers)
        return fake_server.url

    return serve_


async def call(api, url):
    seen = []
    out = await invoker(api, url).invoke("hi", event_emitter=EventEmitter([seen.append]))
    return out, seen


@pytest.mark.parametrize("api", APIS)
@pytest.mark.parametrize("case", list(CASES))
async def test_a_malformed_stream_fails_the_call_naming_what_came(serve, api, case):
    make, expected = CASES[case]
    if expected is None:
        expected = CUT_INSIDE[api]
    elif expected == "between":
        expected = CUT_BETWEEN[api]
    url = serve(api, *make(api))
    if isinstance(expected, str):
        out, _ = await call(api, url)
        assert out.text == expected
        return
    cls, texts = expected
    with pytest.raises(BaseInvokerError) as caught:
        await call(api, url)
    message = caught.value.message
    assert type(caught.value) is cls, message
    for text in texts:
        if text == NOT_UTF8:
            text = text.format(ordinal=ORDINAL[api])
            text += NAMES.get(api, "") + ", at byte "
        text = text.replace("{limit}", LIMIT[api])
        assert text in message
    assert "contact support" not in message and KEY not in message
    if case == "cut-between-events":
        assert "ended before" in caught.value.verbose()
    if case == "html-login-page":
        assert "[redacted]" in message and "Sign in to continue" not in message  # a short prefix only


# A whole reply holding one integer past 64 bits, in its usage (where it has one) that no
# reader reads: refused as a stream holding it is, never read as a reply with no finish
# reason and no usage.
USAGE = {"chat": None, "responses": "usage", "anthropic": "usage", "google": "usageMetadata", "bedrock": "usage"}
WHOLE_PATHS = PATHS | {"google": google_genai.model_path() + ":generateContent"}


@pytest.mark.parametrize("api", APIS)
async def test_a_whole_reply_holding_a_number_beyond_64_bits_is_refused(fake_server, fake_bedrock, aws_env, api):
    body = whole_reply(api)
    (body[USAGE[api]] if USAGE[api] else body)["x"] = WIDE
    if api == "bedrock":
        fake_bedrock.reply("converse", body)
        url = fake_bedrock.url
    else:
        fake_server.route("POST", WHOLE_PATHS[api], json=body)
        url = fake_server.url
    with pytest.raises(BaseInvokerError) as caught:
        await invoker(api, url).invoke("hi")
    assert type(caught.value) is ProviderInternalError, caught.value.message
    assert BEYOND_64_BITS in caught.value.message


# ---- the forms of one API ---------------------------------------------------------------------

def flipped(frame: bytes) -> bytes:
    """The frame with a payload byte changed: its message CRC no longer matches."""
    return frame[:-5] + bytes([frame[-5] ^ 1]) + frame[-4:]


@pytest.mark.parametrize("parts, headers, cls, texts", [
    ([b"".join(wire("bedrock", events("bedrock"))[:1]), flipped(wire("bedrock", events("bedrock"))[1])],
     {"Content-Type": STREAM_TYPE["bedrock"]}, ProviderInternalError, [FRAME.format("message checksum mismatch")]),
    (wire("bedrock", events("bedrock"))[:1] + [wire("bedrock", events("bedrock"))[1][:20]],
     {"Content-Type": STREAM_TYPE["bedrock"]}, ProviderInternalError, [FRAME.format("the stream ended inside a frame")]),
    # a frame whose first bytes are whole, but the stream is named as something else
    (wire("bedrock", events("bedrock")), {"Content-Type": "application/json"}, None, None),
], ids=["bad-crc", "truncated-frame", "frames-under-another-content-type"])
async def test_bedrock_frames_that_cannot_be_read_are_named(serve, parts, headers, cls, texts):
    url = serve("bedrock", parts, headers)
    if cls is None:  # the frames decide, not the label
        assert (await call("bedrock", url))[0].text == TEXT
        return
    with pytest.raises(cls) as caught:
        await call("bedrock", url)
    assert all(t in caught.value.message for t in texts), caught.value.message


# What Bedrock's published types allow still reads: a null member read as absent, a tool call
# whole and streamed, the cache counts.
BEDROCK_VALID = {
    "whole": lambda: {"output": {"message": {"role": "assistant", "content": [
        {"text": TEXT}, {"text": None, "toolUse": None}, bedrock_tool_use()]}}, "stopReason": "tool_use",
        "usage": {"inputTokens": 1, "outputTokens": 1, "totalTokens": 2, "cacheReadInputTokens": None,
                  "cacheWriteInputTokens": 2}, "metrics": {"latencyMs": 1}},
    "streamed": lambda: bedrock_tool_stream(piece={"toolUse": {"input": '{"city": "Oslo"}'}, "text": None}),
}


@pytest.mark.parametrize("form", list(BEDROCK_VALID))
async def test_bedrock_replies_of_their_published_types_read(serve, serve_whole, form):
    body = BEDROCK_VALID[form]()
    if form == "whole":
        out = await whole_call("bedrock", serve_whole("bedrock", body), tools=True)
        assert (out.text, out.finish_details, out.token_usage.input_tokens) == (TEXT, {"stopReason": "tool_use"}, 3)
    else:
        out, _ = await call("bedrock", serve("bedrock", body, {"Content-Type": STREAM_TYPE["bedrock"]}))
        assert out.finish_details == {"stopReason": "end_turn"}
    assert [(c.id, c.name, c.args) for c in out.tool_calls] == [("t1", "f", {"city": "Oslo"})]


def anthropic_wire(stream: list[dict]) -> list[bytes]:
    return [b"".join(b"event: %s\ndata: %s\n\n" % (e["type"].encode(), json.dumps(e).encode()) for e in stream)]


def restarted(after_stop: bool) -> list[dict]:
    """A text block at index 0 holding "hello", then a tool-use block started at index 0."""
    stream = anthropic.stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": TEXT}]})
    stop = next(i for i, e in enumerate(stream) if e["type"] == "content_block_stop") + after_stop
    again = {"type": "content_block_start", "index": 0,
             "content_block": {"type": "tool_use", "id": "toolu_1", "name": "f", "input": {}}}
    return stream[:stop] + [again] + stream[stop:]


def far_index(stream: list[dict]) -> list[dict]:
    """Every block index moved to one near the largest JSON integers."""
    return [e | {"index": e["index"] + 2**62} if "index" in e else e for e in stream]


@pytest.mark.parametrize("stream, answer", [
    (restarted(False), "started content block 0 a second time, before it stopped: "),
    (restarted(True), "started content block 0 a second time: "),  # the finished block would leave the message
    (far_index([payload for _, payload in events("anthropic")]), None),
], ids=["restarted-while-open", "restarted-after-its-stop", "far-index"])
async def test_anthropic_block_indices(serve, stream, answer):
    stream = [json.loads(json.dumps(e).replace(MARK, TEXT)) for e in stream]
    url = serve("anthropic", anthropic_wire(stream), {"Content-Type": STREAM_TYPE["anthropic"]})
    if answer is None:  # blocks are kept by index, never by position: nothing is allocated by it
        assert (await call("anthropic", url))[0].text == TEXT
        return
    with pytest.raises(ProviderInternalError) as caught:
        await call("anthropic", url)
    assert answer in caught.value.message


async def test_google_candidate_indices_are_not_positions(serve):
    chunk = google_genai.reply({"text": TEXT})
    chunk["candidates"][0]["index"] = 2**62
    url = serve("google", [b"data: " + json.dumps(chunk).encode() + b"\n\n"], {"Content-Type": STREAM_TYPE["google"]})
    assert (await call("google", url))[0].text == TEXT


# A message_start whose message has no usage, then usage on the message_delta: the
# message's usage is the delta's alone. Run in a child, since reading it once crashed.
STREAM_CHILD = r"""
import asyncio, json, sys
sys.path.insert(0, sys.argv[2])
from fakes.invokers import lm_invoker
from ravu_core import EventEmitter

async def main(url):
    inv = lm_invoker("anthropic", url, {"max_retries": 0, "timeout": 20})
    out = await inv.invoke("hi", event_emitter=EventEmitter([lambda e: None]))
    print(json.dumps([out.text, out.token_usage.output_tokens, out.finish_details]))

asyncio.run(main(sys.argv[1]))
"""


@pytest.mark.parametrize("start_usage", ["absent", None], ids=["absent", "null"])
def test_anthropic_stream_whose_start_has_no_usage(threaded_server, start_usage):
    stream = anthropic.stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": TEXT}]},
                                 usage={"output_tokens": 7})
    if start_usage == "absent":
        del stream[0]["message"]["usage"]
    else:
        stream[0]["message"]["usage"] = start_usage
    threaded_server.route("POST", anthropic.PATH, chunks=anthropic_wire(stream),
                          headers={"Content-Type": STREAM_TYPE["anthropic"]})
    tests = pathlib.Path(__file__).resolve().parents[2]
    done = subprocess.run([sys.executable, "-c", STREAM_CHILD, threaded_server.url, str(tests)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert json.loads(done.stdout) == [TEXT, 7, {"stop_reason": "end_turn"}], done.stdout


# ---- whole replies of the wrong shape ---------------------------------------------------------

OTHER_SERVICE = {"status": "ok", "result": {"answer": "Hello"}}
# The member each API's published reply type requires; Gemini's requires none.
REQUIRED = {"chat": "choices", "responses": "output", "anthropic": "content", "bedrock": "output"}
DEEP = "[" * 100_000 + "]" * 100_000
TOOLS = [Tool(name="f", description="d", input_schema={"type": "object", "properties": {"city": {"type": "string"}}})]


@pytest.fixture
async def serve_whole(fake_server, fake_bedrock, aws_env):
    """Answers an API's unstreamed call with `body`; gives the base URL."""

    def serve_(api, body: dict | bytes) -> str:
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        if api == "bedrock":
            fake_bedrock.respond("converse", lambda r: scripted(200, raw, {"Content-Type": "application/json"}))
            return fake_bedrock.url
        fake_server.route("POST", WHOLE_PATHS[api], body=raw, headers={"Content-Type": "application/json"})
        return fake_server.url

    return serve_


def with_tool_call(api) -> dict:
    """The API's whole answer holding a call of the tool "f"."""
    body = whole_reply(api)
    if api == "chat":
        body["choices"][0]["message"]["tool_calls"] = [
            {"id": "c1", "type": "function", "function": {"name": "f", "arguments": '{"city": "Oslo"}'}}]
    elif api == "responses":
        body["output"].append({"type": "function_call", "id": "fc1", "call_id": "c1", "name": "f",
                               "arguments": '{"city": "Oslo"}', "status": "completed"})
    elif api == "anthropic":
        body["content"].append({"type": "tool_use", "id": "t1", "name": "f", "input": {"city": "Oslo"}})
    return body


def changed(api, change):
    def make():
        body = with_tool_call(api)
        change(body)
        return body

    return make


def emptied(api) -> dict:
    body = whole_reply(api)
    if api == "chat":
        body["choices"] = []
    elif api in ("responses", "anthropic"):
        body[REQUIRED[api]] = []
    elif api == "google":
        body["candidates"] = []
    else:
        body["output"]["message"]["content"] = []
    return body


async def whole_call(api, url, tools=False):
    inv = invoker(api, url)
    if tools:
        inv.set_tools(TOOLS)
    return await inv.invoke("hi")


@pytest.mark.parametrize("api", APIS)
async def test_a_reply_of_another_service_is_refused_naming_the_missing_member(serve_whole, api):
    url = serve_whole(api, OTHER_SERVICE | {"token": KEY})
    if api not in REQUIRED:  # nothing in Gemini's reply type is required: an empty answer
        out = await whole_call(api, url)
        assert out.text == "" and out.finish_details in (None, {})
        return
    with pytest.raises(ProviderInternalError) as caught:
        await whole_call(api, url)
    message = caught.value.message
    assert f"The provider's reply holds no `{REQUIRED[api]}`: '{{\"status\":\"ok\"" in message, message
    assert KEY not in message and "[redacted]" in message


@pytest.mark.parametrize("api", APIS)
async def test_an_empty_list_of_the_required_member_is_an_empty_answer(serve_whole, api):
    out = await whole_call(api, serve_whole(api, emptied(api)))
    assert out.text == "" and out.tool_calls == []


def dig(body, *path):
    for key in path:
        body = body[key]
    return body


def put(path, value):
    def change(body):
        dig(body, *path[:-1])[path[-1]] = value

    return change


def drop(path):
    return lambda body: dig(body, *path[:-1]).pop(path[-1])


NO_TEXT = "where a text belongs"
# name: (API, the reply, whether the invoker has tools, the texts the refusal holds); each API's rows
# stand in a table of their own.
CHAT_MESSAGE = ["choices", 0, "message"]
CHAT_CALL = CHAT_MESSAGE + ["tool_calls", 0]
WRONG_CHAT = {
    "chat-choices-object": ("chat", changed("chat", put(["choices"], {"0": {}})), False,
                            ["holds an object at `choices`, where a list belongs"]),
    "chat-count-as-list": ("chat", changed("chat", put(["usage"], {"prompt_tokens": [1], "completion_tokens": 1})),
                           False, ["holds a list at `usage.prompt_tokens`, where a whole number belongs"]),
    "chat-call-id-number": ("chat", changed("chat", put(CHAT_CALL + ["id"], 7)),
                            True, ["holds a number at `choices.message.tool_calls.id`, " + NO_TEXT]),
    "chat-reply-a-list": ("chat", lambda: [with_tool_call("chat")], False,
                          ["The provider's reply is a list, where an object belongs"]),
    "chat-choice-a-text": ("chat", changed("chat", put(["choices", 0], "hello")), False,
                           ["holds a text at `choices`, where an object belongs: '\"hello\"'"]),
    "chat-message-a-text": ("chat", changed("chat", put(CHAT_MESSAGE, "hello")), False,
                            ["holds a text at `choices.message`, where an object belongs"]),
    "chat-content-a-number": ("chat", changed("chat", put(CHAT_MESSAGE + ["content"], 5)), False,
                              ["holds a number at `choices.message.content`, " + NO_TEXT + ": '5'"]),
    "chat-refusal-a-list": ("chat", changed("chat", put(CHAT_MESSAGE + ["refusal"], ["no"])), False,
                            ["holds a list at `choices.message.refusal`, " + NO_TEXT]),
    "chat-tool-calls-an-object": ("chat", changed("chat", put(CHAT_MESSAGE + ["tool_calls"], {"0": {}})), True,
                                  ["holds an object at `choices.message.tool_calls`, where a list belongs"]),
    "chat-call-a-text": ("chat", changed("chat", put(CHAT_CALL, "c1")), True,
                         ["holds a text at `choices.message.tool_calls`, where an object belongs"]),
    "chat-call-name-a-number": ("chat", changed("chat", put(CHAT_CALL + ["function", "name"], 7)), True,
                                ["holds a number at `choices.message.tool_calls.function.name`, " + NO_TEXT]),
    "chat-call-type-a-number": ("chat", changed("chat", put(CHAT_CALL + ["type"], 1)), True,
                                ["holds a number at `choices.message.tool_calls.type`, " + NO_TEXT]),
    "chat-finish-reason-a-number": ("chat", changed("chat", put(["choices", 0, "finish_reason"], 5)), False,
                                    ["holds a number at `choices.finish_reason`, " + NO_TEXT]),
    "chat-usage-a-text": ("chat", changed("chat", put(["usage"], "3")), False,
                          ["holds a text at `usage`, where an object belongs"]),
    "chat-usage-details-a-list": ("chat", changed("chat", put(["usage"], {
        "prompt_tokens": 3, "completion_tokens": 1, "completion_tokens_details": [2]})), False,
        ["holds a list at `usage.completion_tokens_details`, where an object belongs"]),
    "chat-provider-a-number": ("chat", changed("chat", put(["provider"], 5)), False,
                               ["holds a number at `provider`, " + NO_TEXT + ": '5'"]),
    "chat-provider-an-object": ("chat", changed("chat", put(["provider"], {"a": 1})), False,
                                ["holds an object at `provider`, " + NO_TEXT]),
}

# name: (the change to a chat reply with usage, its text, its number of tool calls); the SDK reads each
# reply, so each null is one its reply type allows.
CHAT_USAGE = {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}
CHAT_NULLS = {
    "valid": (lambda body: None, TEXT, 1),
    "content": (put(CHAT_MESSAGE + ["content"], None), "", 1),
    "refusal": (put(CHAT_MESSAGE + ["refusal"], None), TEXT, 1),
    "tool-calls": (put(CHAT_MESSAGE + ["tool_calls"], None), TEXT, 0),
    "usage": (put(["usage"], None), TEXT, 1),
    "usage-details": (put(["usage"], CHAT_USAGE | {"prompt_tokens_details": None, "completion_tokens_details": {
        "reasoning_tokens": None}}), TEXT, 1),
}


@pytest.mark.parametrize("case", list(CHAT_NULLS))
async def test_chat_nulls_the_reply_type_allows_read_as_before(serve_whole, case):
    change, text, calls = CHAT_NULLS[case]
    body = with_tool_call("chat") | {"usage": CHAT_USAGE}
    change(body)
    ChatCompletion.model_validate(body)
    out = await whole_call("chat", serve_whole("chat", body), tools=True)
    assert (out.text, len(out.tool_calls), out.finish_details) == (text, calls, {"finish_reason": "stop"})


WRONG_RESPONSES = {
    "responses-call-name-null": ("responses", changed("responses", put(["output", 1, "name"], None)), True,
                                 ["The provider's reply holds no `output.name`"]),
    "responses-count-as-text": ("responses", changed("responses", put(["usage", "input_tokens"], "3")), False,
                                ["holds a text at `usage.input_tokens`"]),
    "responses-refusal-a-number": ("responses", changed("responses", put(["output", 0, "content", 0], {
        "type": "refusal", "refusal": -1})), False, ["holds a number at `output.content.refusal`, " + NO_TEXT]),
    "responses-annotation-a-text": ("responses", changed("responses", put(
        ["output", 0, "content", 0, "annotations"], ["Oslo"])), False,
        ["holds a text at `output.content.annotations`, where an object belongs"]),
    "responses-annotation-type-a-list": ("responses", changed("responses", put(
        ["output", 0, "content", 0, "annotations"], [{"type": ["url_citation"]}])), False,
        ["holds a list at `output.content.annotations.type`, " + NO_TEXT]),
    "responses-text-a-number": ("responses", changed("responses", put(["output", 0, "content", 0, "text"], 5)), False,
                                ["holds a number at `output.content.text`, " + NO_TEXT]),
    "responses-content-a-text": ("responses", changed("responses", put(["output", 0, "content"], TEXT)), False,
                                 ["holds a text at `output.content`, where a list belongs"]),
    "responses-item-a-text": ("responses", changed("responses", put(["output", 0], TEXT)), False,
                              ["holds a text at `output`, where an object belongs"]),
    "responses-item-type-a-number": ("responses", changed("responses", put(["output", 0, "type"], 1)), False,
                                     ["holds a number at `output.type`, " + NO_TEXT]),
    "responses-part-type-a-list": ("responses", changed("responses", put(["output", 0, "content", 0, "type"],
                                                                         ["output_text"])), False,
                                   ["holds a list at `output.content.type`, " + NO_TEXT]),
    "responses-status-a-number": ("responses", changed("responses", put(["status"], 0)), False,
                                  ["holds a number at `status`, " + NO_TEXT]),
    "responses-reason-a-number": ("responses", changed("responses", put(["incomplete_details"], {"reason": 5})), False,
                                  ["holds a number at `incomplete_details.reason`, " + NO_TEXT]),
    "responses-details-a-text": ("responses", changed("responses", put(["incomplete_details"], "max_output_tokens")),
                                 False, ["holds a text at `incomplete_details`, where an object belongs"]),
    "responses-usage-details-a-text": ("responses", changed("responses", put(["usage", "input_tokens_details"], "0")),
                                       False, ["holds a text at `usage.input_tokens_details`, where an object"]),
    "responses-usage-a-list": ("responses", changed("responses", put(["usage"], [3, 1])), False,
                               ["holds a list at `usage`, where an object belongs"]),
}

WRONG_ANTHROPIC = {
    "anthropic-input-as-text": ("anthropic", changed("anthropic", put(["content", 1, "input"], "Oslo")), True,
                                ["holds a text at `content.input`, where an object belongs"]),
    "anthropic-citations-an-object": ("anthropic", changed("anthropic", put(["content", 0, "citations"], {})), False,
                                      ["holds an object at `content.citations`, where a list belongs"]),
    "anthropic-cited-text-an-object": ("anthropic", changed("anthropic", put(
        ["content", 0, "citations"], [{"type": "char_location", "cited_text": {"a": 1}}])), False,
        ["holds an object at `content.citations.cited_text`, " + NO_TEXT]),
    "anthropic-text-a-number": ("anthropic", changed("anthropic", put(["content", 0, "text"], 5)), False,
                                ["holds a number at `content.text`, " + NO_TEXT]),
    "anthropic-block-a-text": ("anthropic", changed("anthropic", put(["content", 0], "hello")), False,
                               ["holds a text at `content`, where an object belongs"]),
    "anthropic-block-type-a-number": ("anthropic", changed("anthropic", put(["content", 0, "type"], 5)), False,
                                      ["holds a number at `content.type`, " + NO_TEXT]),
    "anthropic-call-name-a-number": ("anthropic", changed("anthropic", put(["content", 1, "name"], 7)), True,
                                     ["holds a number at `content.name`, " + NO_TEXT]),
    "anthropic-call-id-a-number": ("anthropic", changed("anthropic", put(["content", 1, "id"], 5)), True,
                                   ["holds a number at `content.id`, " + NO_TEXT]),
    "anthropic-thinking-a-list": ("anthropic", changed("anthropic", put(["content", 1], {
        "type": "thinking", "thinking": ["x"], "signature": "s"})), False,
        ["holds a list at `content.thinking`, " + NO_TEXT]),
    "anthropic-signature-a-number": ("anthropic", changed("anthropic", put(["content", 1], {
        "type": "thinking", "thinking": "x", "signature": 1})), False,
        ["holds a number at `content.signature`, " + NO_TEXT]),
    "anthropic-redacted-data-a-boolean": ("anthropic", changed("anthropic", put(["content", 1], {
        "type": "redacted_thinking", "data": True})), False, ["holds a boolean at `content.data`, " + NO_TEXT]),
    "anthropic-server-input-a-text": ("anthropic", changed("anthropic", put(["content", 1], {
        "type": "server_tool_use", "id": "s1", "name": "code_execution", "input": "print(1)"})), False,
        ["holds a text at `content.input`, where an object belongs"]),
    "anthropic-code-result-id-a-number": ("anthropic", changed("anthropic", put(["content", 1], {
        "type": "bash_code_execution_tool_result", "tool_use_id": 5, "content": {"type": "x"}})), False,
        ["holds a number at `content.tool_use_id`, " + NO_TEXT]),
    "anthropic-code-result-a-text": ("anthropic", changed("anthropic", put(["content", 1], {
        "type": "bash_code_execution_tool_result", "tool_use_id": "s1", "content": "1"})), False,
        ["holds a text at `content.content`, where an object belongs"]),
    "anthropic-usage-a-list": ("anthropic", changed("anthropic", put(["usage"], [3, 1])), False,
                               ["holds a list at `usage`, where an object belongs"]),
    "anthropic-count-a-text": ("anthropic", changed("anthropic", put(["usage", "output_tokens"], "1")), False,
                               ["holds a text at `usage.output_tokens`, where a whole number belongs"]),
    "anthropic-cache-count-a-fraction": ("anthropic", changed("anthropic", put(
        ["usage", "cache_read_input_tokens"], 1.5)), False,
        ["holds a number at `usage.cache_read_input_tokens`, where a whole number belongs"]),
    "anthropic-thinking-count-a-text": ("anthropic", changed("anthropic", put(
        ["usage", "output_tokens_details"], {"thinking_tokens": "2"})), False,
        ["holds a text at `usage.output_tokens_details.thinking_tokens`, where a whole number belongs"]),
    "anthropic-stop-reason-a-number": ("anthropic", changed("anthropic", put(["stop_reason"], 5)), False,
                                       ["holds a number at `stop_reason`, " + NO_TEXT]),
}

WRONG_GOOGLE = {
    "google-count-as-text": ("google", changed("google", put(["usageMetadata", "promptTokenCount"], "3")), False,
                             ["holds a text at `usageMetadata.promptTokenCount`, where a whole number belongs"]),
    "google-candidates-object": ("google", changed("google", put(["candidates"], {})), False,
                                 ["holds an object at `candidates`, where a list belongs"]),
    "google-reply-null": ("google", lambda: None, False, ["The provider's reply is null, where an object belongs"]),
    "google-call-signature-number": ("google", changed("google", put(["candidates", 0, "content", "parts"], [
        {"functionCall": {"name": "f", "args": {}}, "thoughtSignature": 7}])), True,
        ["holds a number at `candidates.content.parts.thoughtSignature`, " + NO_TEXT]),
    "google-grounding-source-as-text": ("google", changed("google", put(["candidates", 0, "groundingMetadata"], {
        "groundingChunks": [{"retrievedContext": "Oslo"}]})), False,
        ["holds a text at `candidates.groundingMetadata.groundingChunks.retrievedContext`, where an object belongs"]),
    **{f"google-code-{name}": ("google", changed("google", put(["candidates", 0, "content", "parts"], [
        {"executableCode": {"code": code, "language": "PYTHON"}}])), False,
        [f"holds {kind} at `candidates.content.parts.executableCode.code`, " + NO_TEXT])
       for name, code, kind in [("false", False, "a boolean"), ("list", [], "a list")]},
    **{f"google-retrieved-text-{name}": ("google", changed("google", put(["candidates", 0, "groundingMetadata"], {
        "groundingChunks": [{"retrievedContext": {"uri": "gs://b/doc", "text": value}}]})), False,
        [f"holds {kind} at `candidates.groundingMetadata.groundingChunks.retrievedContext.text`, " + NO_TEXT])
       for name, value, kind in [("number", 100.0, "a number"), ("list", [], "a list")]},
    "google-finish-reason-a-list": ("google", changed("google", put(["candidates", 0, "finishReason"], [])), False,
                                    ["holds a list at `candidates.finishReason`, " + NO_TEXT]),
    "google-thought-a-number": ("google", changed("google", put(["candidates", 0, "content", "parts"], [
        {"text": "secret", "thought": 0}, {"text": TEXT}])), False,
        ["holds a number at `candidates.content.parts.thought`, where a boolean belongs"]),
    "google-code-result-output-a-number": ("google", changed("google", put(["candidates", 0, "content", "parts"], [
        {"codeExecutionResult": {"outcome": "OUTCOME_OK", "output": 5}}])), False,
        ["holds a number at `candidates.content.parts.codeExecutionResult.output`, " + NO_TEXT]),
    "google-call-name-a-number": ("google", changed("google", put(["candidates", 0, "content", "parts"], [
        {"functionCall": {"name": 7, "args": {}}}])), True,
        ["holds a number at `candidates.content.parts.functionCall.name`, " + NO_TEXT]),
    "google-block-reason-a-number": ("google", lambda: {"promptFeedback": {"blockReason": 5}}, False,
                                     ["holds a number at `promptFeedback.blockReason`, " + NO_TEXT]),
}

def bedrock_tool_use(**change) -> dict:
    """A Bedrock content block calling the tool "f", with `change` laid over its toolUse."""
    return {"toolUse": {"toolUseId": "t1", "name": "f", "input": {"city": "Oslo"}} | change}


WRONG_BEDROCK = {
    "bedrock-no-message": ("bedrock", changed("bedrock", drop(["output", "message"])), False,
                           ["The provider's reply holds no `output.message`: '{\"output\":{}"]),
    "bedrock-count-as-text": ("bedrock", changed("bedrock", put(["usage", "inputTokens"], "1")), False,
                              ["holds a text at `usage.inputTokens`, where a whole number belongs: '\"1\"'"]),
    "bedrock-content-item-a-text": ("bedrock", changed("bedrock", put(["output", "message", "content"], [TEXT])),
                                    False, ["holds a text at `output.message.content`, where an object belongs"]),
    "bedrock-tool-input-a-text": ("bedrock", changed("bedrock", put(["output", "message", "content"], [
        bedrock_tool_use(input="Oslo")])), True,
        ["holds a text at `output.message.content.toolUse.input`, where an object belongs: '\"Oslo\"'"]),
    "bedrock-tool-use-a-list": ("bedrock", changed("bedrock", put(["output", "message", "content"], [
        {"toolUse": [{"toolUseId": "t1"}]}])), True,
        ["holds a list at `output.message.content.toolUse`, where an object belongs"]),
}

WRONG = {
    **WRONG_CHAT, **WRONG_RESPONSES, **WRONG_ANTHROPIC, **WRONG_GOOGLE, **WRONG_BEDROCK,
    # nesting past what any JSON reader here takes, in a member no reader reads ...
    **{f"{api}-deep-unread": (api, lambda: json.dumps(whole_reply(api) | {"x": "@@"}).replace('"@@"', DEEP).encode(),
                              False, ["The provider sent JSON that cannot be read (JSON nested too deeply)"])
       for api in APIS},
    # ... and in the arguments of a tool call, read as JSON of their own
    "chat-deep-arguments": ("chat", changed("chat", put(["choices", 0, "message", "tool_calls", 0, "function",
                                                         "arguments"], DEEP)), True, ["JSON nested too deeply"]),
    "responses-deep-arguments": ("responses", changed("responses", put(["output", 1, "arguments"], DEEP)), True,
                                 ["JSON nested too deeply"]),
}


@pytest.mark.parametrize("case", list(WRONG))
async def test_a_member_of_the_wrong_type_is_refused_naming_it(serve_whole, case):
    api, make, tools, texts = WRONG[case]
    body = make()
    with pytest.raises(ProviderInternalError) as caught:
        await whole_call(api, serve_whole(api, body if isinstance(body, bytes) else json.dumps(body).encode()), tools)
    message = caught.value.message
    assert all(t in message for t in texts), message
    assert "contact support" not in message


@pytest.mark.parametrize("code", [None, "absent"])
async def test_a_code_interpreter_call_without_code_keeps_the_answer(serve_whole, code):
    call = {"type": "code_interpreter_call", "id": "ci_1", "container_id": "cntr_1", "status": "failed",
            "outputs": None, "code": code}
    if code == "absent":
        del call["code"]
    body = whole_reply("responses")
    body["output"].append(call)
    out = await whole_call("responses", serve_whole("responses", body))
    assert out.text == TEXT
    (result,) = out.code_exec_results
    assert (result.id, result.code, result.output) == ("ci_1", "", [])


def reasoned(rid):
    """The Responses answer after a reasoning item whose id is `rid` ("absent": none)."""
    def make():
        body = whole_reply("responses")
        item = {"type": "reasoning", "summary": [{"type": "summary_text", "text": "hmm"}]}
        if rid != "absent":
            item["id"] = rid
        body["output"].insert(0, item)
        return body

    return make


def google_nulls(body):
    """A Gemini answer with null in every member the reader takes that the reply type lets be null."""
    candidate = body["candidates"][0]
    candidate["content"]["parts"] = [{"text": TEXT, "thought": None}, {"executableCode": {"code": None, "id": None}},
                                     {"codeExecutionResult": {"output": None}}]
    candidate |= {"finishReason": None, "finishMessage": None,
                  "groundingMetadata": {"groundingChunks": [{"retrievedContext": {"text": None, "uri": "u"}}]}}


# name: (API, the reply, the invoker's options, the texts of the refusal, or None where the reply
# reads as before: the valid reply, and null where the reply type lets a member be null)
READ_BY_TYPE = {
    "responses-reasoning-without-id": ("responses", reasoned("absent"), {"thinking": True},
                                       ["The provider's reply holds no `output.id`"]),
    "responses-reasoning-id-a-list": ("responses", reasoned(["rs_1"]), {"thinking": True},
                                      ["holds a list at `output.id`, " + NO_TEXT]),
    "responses-reasoning": ("responses", reasoned("rs_1"), {"thinking": True}, None),
    "responses-nulls": ("responses", changed("responses", lambda b: b.update(
        status=None, incomplete_details={"reason": None}, usage=None)), {}, None),
    "google-nulls": ("google", changed("google", google_nulls), {}, None),
}


@pytest.mark.parametrize("case", list(READ_BY_TYPE))
async def test_a_member_is_read_by_its_type(serve_whole, case):
    api, make, options, texts = READ_BY_TYPE[case]
    inv = lm_invoker(api, serve_whole(api, make()), RETRY, **options)
    if texts is None:
        out = await inv.invoke("hi")
        assert out.text == TEXT
        assert [t.thinking for t in out.thinkings] == (["hmm"] if options else [])
        return
    with pytest.raises(ProviderInternalError) as caught:
        await inv.invoke("hi")
    assert all(t in caught.value.message for t in texts), caught.value.message


def stream_changed(api, at: int, change) -> list[bytes]:
    evs = [(name, json.loads(json.dumps(payload).replace(MARK, TEXT))) for name, payload in events(api)]
    change(evs[at][1])
    return wire(api, evs)


def partial_json(stream_events):
    return stream_events[:2] + [(e["type"], e) for e in (
        {"type": "content_block_start", "index": 1, "content_block": {"type": "tool_use", "id": "t1", "name": "f",
                                                                      "input": {}}},
        {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": DEEP}},
        {"type": "content_block_stop", "index": 1})] + stream_events[2:]


def responses_done_item(item) -> list[bytes]:
    """The Responses stream with a finished output item `item` announced before its end."""
    evs = [(name, json.loads(json.dumps(payload).replace(MARK, TEXT))) for name, payload in events("responses")]
    done = {"type": "response.output_item.done", "output_index": 1, "item": item}
    return wire("responses", evs[:2] + [(done["type"], done)] + evs[2:])


CITATION = {"type": "citations_delta", "citation": {"type": "char_location", "cited_text": "hi", "document_index": 0,
                                                    "start_char_index": 0, "end_char_index": 2}}


def anthropic_stream(blocks, deltas):
    """An Anthropic stream of `blocks` whose first block gets `deltas`."""
    return anthropic_wire(anthropic.stream_of(blocks, {0: deltas}))


# id: (API, the stream's parts, the texts the refusal holds); each API's rows stand in a table
# of their own.
CHAT_DELTA = ["choices", 0, "delta"]
CHAT_FRAGMENT = {"index": 0, "id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}


def chat_fragment(change):
    """The chat stream whose text delta also starts a tool call, `change` applied to that call."""
    fragment = json.loads(json.dumps(CHAT_FRAGMENT))
    change(fragment)
    return lambda: stream_changed("chat", 0, put(CHAT_DELTA + ["tool_calls"], [fragment]))


STREAMED_WRONG_CHAT = {
    "chat-content-a-number": ("chat", lambda: stream_changed("chat", 0, put(CHAT_DELTA + ["content"], 5)),
                              ["holds a number at `choices.delta.content`, " + NO_TEXT + ": '5'"]),
    "chat-refusal-an-object": ("chat", lambda: stream_changed("chat", 0, put(CHAT_DELTA + ["refusal"], {})),
                               ["holds an object at `choices.delta.refusal`, " + NO_TEXT]),
    "chat-delta-a-text": ("chat", lambda: stream_changed("chat", 0, put(CHAT_DELTA, "hello")),
                          ["holds a text at `choices.delta`, where an object belongs"]),
    "chat-choice-a-list": ("chat", lambda: stream_changed("chat", 0, put(["choices", 0], [])),
                           ["holds a list at `choices`, where an object belongs"]),
    "chat-finish-reason-a-number": ("chat", lambda: stream_changed("chat", 1, put(["choices", 0, "finish_reason"], 5)),
                                    ["holds a number at `choices.finish_reason`, " + NO_TEXT]),
    "chat-choice-index-a-text": ("chat", lambda: stream_changed("chat", 0, put(["choices", 0, "index"], "0")),
                                 ["holds a text at `choices.index`, where a whole number belongs"]),
    "chat-usage-details-a-text": ("chat", lambda: stream_changed("chat", 1, put(["usage"], {
        "prompt_tokens": 3, "completion_tokens": 1, "prompt_tokens_details": "2"})),
        ["holds a text at `usage.prompt_tokens_details`, where an object belongs"]),
    "chat-tool-calls-an-object": ("chat", lambda: stream_changed("chat", 0, put(CHAT_DELTA + ["tool_calls"], {})),
                                  ["holds an object at `choices.delta.tool_calls`, where a list belongs"]),
    "chat-fragment-a-number": ("chat", lambda: stream_changed("chat", 0, put(CHAT_DELTA + ["tool_calls"], [5])),
                               ["holds a number at `choices.delta.tool_calls`, where an object belongs"]),
    "chat-fragment-index-a-text": ("chat", chat_fragment(put(["index"], "0")),
                                   ["holds a text at `choices.delta.tool_calls.index`, where a whole number belongs"]),
    "chat-fragment-id-a-number": ("chat", chat_fragment(put(["id"], 5)),
                                  ["holds a number at `choices.delta.tool_calls.id`, " + NO_TEXT]),
    "chat-fragment-type-a-list": ("chat", chat_fragment(put(["type"], ["function"])),
                                  ["holds a list at `choices.delta.tool_calls.type`, " + NO_TEXT]),
    "chat-fragment-function-a-text": ("chat", chat_fragment(put(["function"], "f")),
                                      ["holds a text at `choices.delta.tool_calls.function`, where an object belongs"]),
    "chat-fragment-name-a-number": ("chat", chat_fragment(put(["function", "name"], 7)),
                                    ["holds a number at `choices.delta.tool_calls.function.name`, " + NO_TEXT]),
    "chat-fragment-arguments-a-number": ("chat", chat_fragment(put(["function", "arguments"], 5)),
                                         ["holds a number at `choices.delta.tool_calls.function.arguments`, "
                                          + NO_TEXT]),
    "chat-provider-a-number": ("chat", lambda: stream_changed("chat", 1, put(["provider"], 5)),
                               ["holds a number at `provider`, " + NO_TEXT]),
    # a chunk that is no object, even one standing where a chunk of usage alone would
    **{f"chat-chunk-{name}": ("chat", lambda data=data: chat_raw_chunk(data),
                              [f"The provider's reply is {kind}, where an object belongs: {shown}"])
       for name, data, kind, shown in [("a-list", b"[]", "a list", "'[]'"), ("a-number", b"5", "a number", "'5'"),
                                       ("a-text", b'"x"', "a text", "'\"x\"'")]},
}


def chat_raw_chunk(data: bytes) -> list[bytes]:
    """The chat stream with a chunk whose data is `data` between its two chunks."""
    parts = wire("chat", [(name, json.loads(json.dumps(p).replace(MARK, TEXT))) for name, p in events("chat")])
    return parts[:1] + [b"data: " + data + b"\n\n"] + parts[1:]


async def test_chat_stream_nulls_the_chunk_type_allows_read_as_before(serve):
    more = {"index": 0, "id": None, "type": None, "function": {"name": None, "arguments": '1}'}}
    chunks = [chat.chunk({"role": "assistant", "content": TEXT, "refusal": None, "tool_calls": None}),
              chat.chunk({"content": None, "tool_calls": [CHAT_FRAGMENT | {"function": {"name": "f",
                                                                                      "arguments": '{"n": '}}]}),
              chat.chunk({"tool_calls": [more]}),
              chat.chunk({}, finish_reason="tool_calls", usage=CHAT_USAGE | {"prompt_tokens_details": None}),
              chat.chunk(choices=[], usage=None)]
    for c in chunks:
        ChatCompletionChunk.model_validate(c)
    url = serve("chat", [b"data: " + json.dumps(c).encode() + b"\n\n" for c in chunks] + [b"data: [DONE]\n\n"],
                {"Content-Type": STREAM_TYPE["chat"]})
    out, _ = await call("chat", url)
    assert out.text == TEXT and [(c.id, c.name, c.args) for c in out.tool_calls] == [("c1", "f", {"n": 1})]
    assert out.finish_details == {"finish_reason": "tool_calls"} and out.token_usage.input_tokens == 3


STREAMED_WRONG_RESPONSES = {
    "responses-final-without-output": ("responses", lambda: stream_changed(
        "responses", 2, lambda e: e["response"].pop("output")), ["The provider's reply holds no `response.output`"]),
    "responses-null-delta": ("responses", lambda: stream_changed("responses", 1, put(["delta"], None)),
                             ["The provider's reply holds no `delta`"]),
    "responses-event-type-a-number": ("responses", lambda: stream_changed("responses", 1, put(["type"], 5)),
                                      ["holds a number at `type`, " + NO_TEXT]),
    "responses-output-index-a-text": ("responses", lambda: stream_changed("responses", 1, put(["output_index"], "0")),
                                      ["holds a text at `output_index`, where a whole number belongs"]),
    "responses-final-text-a-number": ("responses", lambda: stream_changed(
        "responses", 2, put(["response", "output", 0, "content", 0, "text"], 5)),
        ["holds a number at `response.output.content.text`, " + NO_TEXT]),
    "responses-final-status-a-number": ("responses", lambda: stream_changed(
        "responses", 2, put(["response", "status"], 0)),
                                        ["holds a number at `response.status`, " + NO_TEXT]),
    "responses-final-count-a-text": ("responses", lambda: stream_changed(
        "responses", 2, put(["response", "usage", "output_tokens"], "1")),
        ["holds a text at `response.usage.output_tokens`, where a whole number belongs"]),
    "responses-final-response-a-text": ("responses", lambda: stream_changed("responses", 2, put(["response"], TEXT)),
                                        ["holds a text at `response`, where an object belongs"]),
    "responses-done-item-a-list": ("responses", lambda: responses_done_item([1]),
                                   ["holds a list at `item`, where an object belongs"]),
    "responses-listed-tool-a-text": ("responses", lambda: responses_done_item(
        {"type": "mcp_list_tools", "id": "mcpl_1", "server_label": "s", "tools": ["lookup"]}),
        ["holds a text at `item.tools`, where an object belongs"]),
    "responses-event-a-number": ("responses", lambda: raw_event("responses", 1, b"5"),
                                 ["The provider's reply is a number, where an object belongs: '5'"]),
}


def raw_event(api, at: int, data: bytes) -> list[bytes]:
    """The API's stream with the data of its event `at` (keeping its name) being `data`."""
    evs = [(name, json.loads(json.dumps(p).replace(MARK, TEXT))) for name, p in events(api)]
    parts = wire(api, evs)
    return parts[:at] + [b"event: " + evs[at][0].encode() + b"\ndata: " + data + b"\n\n"] + parts[at + 1:]


STREAMED_WRONG_ANTHROPIC = {
    "anthropic-deep-tool-input": ("anthropic", lambda: wire("anthropic", partial_json(
        [(n, json.loads(json.dumps(p).replace(MARK, TEXT))) for n, p in events("anthropic")])),
        ["Unable to parse tool parameter JSON", "nested too deeply"]),
    "anthropic-text-delta-a-number": ("anthropic", lambda: stream_changed("anthropic", 2, put(["delta", "text"], 5)),
                                      ["holds a number at `delta.text`, " + NO_TEXT]),
    "anthropic-delta-type-a-number": ("anthropic", lambda: stream_changed("anthropic", 2, put(["delta", "type"], 5)),
                                      ["holds a number at `delta.type`, " + NO_TEXT]),
    "anthropic-delta-a-text": ("anthropic", lambda: stream_changed("anthropic", 2, put(["delta"], "hello")),
                               ["holds a text at `delta`, where an object belongs"]),
    "anthropic-event-type-a-number": ("anthropic", lambda: stream_changed("anthropic", 2, put(["type"], 5)),
                                      ["holds a number at `type`, " + NO_TEXT]),
    "anthropic-delta-index-a-text": ("anthropic", lambda: stream_changed("anthropic", 2, put(["index"], "0")),
                                     ["holds a text at `index`, where a whole number belongs"]),
    "anthropic-start-index-a-fraction": ("anthropic", lambda: stream_changed("anthropic", 1, put(["index"], 0.5)),
                                         ["holds a number at `index`, where a whole number belongs"]),
    "anthropic-block-type-a-list": ("anthropic", lambda: stream_changed(
        "anthropic", 1, put(["content_block", "type"], ["text"])), ["holds a list at `content_block.type`, " + NO_TEXT]),
    "anthropic-started-block-a-text": ("anthropic", lambda: stream_changed("anthropic", 1, put(["content_block"], "")),
                                       ["holds a text at `content_block`, where an object belongs"]),
    "anthropic-started-text-a-number": ("anthropic", lambda: stream_changed(
        "anthropic", 1, put(["content_block", "text"], 5)), ["holds a number at `content_block.text`, " + NO_TEXT]),
    "anthropic-started-citations-an-object": ("anthropic", lambda: anthropic_stream(
        [{"type": "text", "text": "", "citations": {}}], [{"type": "text_delta", "text": TEXT}, CITATION]),
        ["holds an object at `content_block.citations`, where a list belongs"]),
    "anthropic-citation-a-text": ("anthropic", lambda: anthropic_stream(
        [{"type": "text", "text": ""}], [{"type": "text_delta", "text": TEXT}, CITATION | {"citation": "Oslo"}]),
        ["holds a text at `delta.citation`, where an object belongs"]),
    "anthropic-thinking-delta-a-number": ("anthropic", lambda: anthropic_stream(
        [{"type": "thinking", "thinking": "", "signature": ""}], [{"type": "thinking_delta", "thinking": 5}]),
        ["holds a number at `delta.thinking`, " + NO_TEXT]),
    "anthropic-signature-delta-a-list": ("anthropic", lambda: anthropic_stream(
        [{"type": "thinking", "thinking": "", "signature": ""}], [{"type": "signature_delta", "signature": ["s"]}]),
        ["holds a list at `delta.signature`, " + NO_TEXT]),
    "anthropic-partial-json-a-number": ("anthropic", lambda: anthropic_stream(
        [{"type": "tool_use", "id": "t1", "name": "f", "input": {}}],
        [{"type": "input_json_delta", "partial_json": 5}]), ["holds a number at `delta.partial_json`, " + NO_TEXT]),
    "anthropic-message-a-text": ("anthropic", lambda: stream_changed("anthropic", 0, put(["message"], "hello")),
                                 ["holds a text at `message`, where an object belongs"]),
    "anthropic-started-usage-a-list": ("anthropic", lambda: stream_changed(
        "anthropic", 0, put(["message", "usage"], [])), ["holds a list at `message.usage`, where an object belongs"]),
    "anthropic-started-count-a-text": ("anthropic", lambda: stream_changed(
        "anthropic", 0, put(["message", "usage", "input_tokens"], "3")),
        ["holds a text at `message.usage.input_tokens`, where a whole number belongs"]),
    "anthropic-started-stop-reason-a-number": ("anthropic", lambda: stream_changed(
        "anthropic", 0, put(["message", "stop_reason"], 0)), ["holds a number at `message.stop_reason`, " + NO_TEXT]),
    "anthropic-stop-reason-a-number": ("anthropic", lambda: stream_changed(
        "anthropic", 4, put(["delta", "stop_reason"], 5)), ["holds a number at `delta.stop_reason`, " + NO_TEXT]),
    "anthropic-message-delta-a-list": ("anthropic", lambda: stream_changed("anthropic", 4, put(["delta"], [])),
                                       ["holds a list at `delta`, where an object belongs"]),
    "anthropic-delta-usage-a-text": ("anthropic", lambda: stream_changed("anthropic", 4, put(["usage"], "5")),
                                     ["holds a text at `usage`, where an object belongs"]),
    "anthropic-delta-count-a-text": ("anthropic", lambda: stream_changed(
        "anthropic", 4, put(["usage", "output_tokens"], "5")),
        ["holds a text at `usage.output_tokens`, where a whole number belongs"]),
    "anthropic-delta-thinking-count-a-list": ("anthropic", lambda: stream_changed(
        "anthropic", 4, put(["usage", "output_tokens_details"], {"thinking_tokens": [1]})),
        ["holds a list at `usage.output_tokens_details.thinking_tokens`, where a whole number belongs"]),
    # an event the API names whose body is no object: its fault, not the connection's
    "anthropic-delta-event-a-number": ("anthropic", lambda: raw_event("anthropic", 2, b"0"),
                                       ["The provider's content_block_delta event is a number, where an object "
                                        "belongs: '0'"]),
    "anthropic-start-event-a-list": ("anthropic", lambda: raw_event("anthropic", 0, b"[]"),
                                     ["The provider's message_start event is a list, where an object belongs"]),
    "anthropic-stop-event-a-text": ("anthropic", lambda: raw_event("anthropic", 3, b'"x"'),
                                    ["The provider's content_block_stop event is a text, where an object belongs"]),
}

STREAMED_WRONG_GOOGLE = {
    "google-count-as-text": ("google", lambda: stream_changed(
        "google", 1, put(["usageMetadata", "candidatesTokenCount"], "2")),
        ["holds a text at `usageMetadata.candidatesTokenCount`, where a whole number belongs"]),
    "google-grounding-web": ("google", lambda: stream_changed("google", 1, put(["candidates", 0, "groundingMetadata"], {
        "groundingChunks": [{"web": 1.5}]})),
        ["holds a number at `candidates.groundingMetadata.groundingChunks.web`, where an object belongs"]),
    "google-retrieved-text-a-number": ("google", lambda: stream_changed("google", 1, put(
        ["candidates", 0, "groundingMetadata"], {"groundingChunks": [{"retrievedContext": {"text": 100.0}}]})),
        ["holds a number at `candidates.groundingMetadata.groundingChunks.retrievedContext.text`, " + NO_TEXT]),
    "google-code-a-list": ("google", lambda: stream_changed("google", 0, put(
        ["candidates", 0, "content", "parts"], [{"executableCode": {"code": []}}])),
        ["holds a list at `candidates.content.parts.executableCode.code`, " + NO_TEXT]),
    "google-finish-reason-a-list": ("google", lambda: stream_changed(
        "google", 1, put(["candidates", 0, "finishReason"], [])),
                                    ["holds a list at `candidates.finishReason`, " + NO_TEXT]),
    "google-thought-a-text": ("google", lambda: stream_changed("google", 0, put(
        ["candidates", 0, "content", "parts", 0, "thought"], "false")),
        ["holds a text at `candidates.content.parts.thought`, where a boolean belongs"]),
    "google-feedback-a-text": ("google", lambda: stream_changed("google", 0, put(["promptFeedback"], "SAFETY")),
                               ["holds a text at `promptFeedback`, where an object belongs"]),
}

def bedrock_tool_stream(start: dict | None = None, piece=None) -> list[bytes]:
    """A Bedrock stream whose one block is a call of "f": its start (`start` laid over the
    event's), then one piece of input (`piece`: the event's delta, or a valid one)."""
    evs = [(n, json.loads(json.dumps(p).replace(MARK, TEXT))) for n, p in events("bedrock")]
    begin = {"contentBlockIndex": 0, "start": {"toolUse": {"toolUseId": "t1", "name": "f"}}} | (start or {})
    delta = {"contentBlockIndex": 0, "delta": {"toolUse": {"input": '{"city": "Oslo"}'}} if piece is None else piece}
    return wire("bedrock", evs[:1] + [("contentBlockStart", begin), ("contentBlockDelta", delta)] + evs[2:])


STREAMED_WRONG_BEDROCK = {
    "bedrock-null-count": ("bedrock", lambda: stream_changed("bedrock", 4, put(["usage", "outputTokens"], None)),
                           ["holds null at `usage.outputTokens`, where a whole number belongs"]),
    "bedrock-metadata-without-usage": ("bedrock", lambda: stream_changed("bedrock", 4, lambda e: e.pop("usage")),
                                       ["The provider's reply holds no `usage`"]),
    "bedrock-stop-reason-a-number": ("bedrock", lambda: stream_changed("bedrock", 3, put(["stopReason"], 1.5)),
                                     ["holds a number at `stopReason`, where a text belongs: '1.5'"]),
    "bedrock-stop-reason-null": ("bedrock", lambda: stream_changed("bedrock", 3, put(["stopReason"], None)),
                                 ["The provider's reply holds no `stopReason`"]),
    "bedrock-text-a-number": ("bedrock", lambda: stream_changed("bedrock", 1, put(["delta", "text"], 5)),
                              ["holds a number at `delta.text`, where a text belongs"]),
    "bedrock-delta-a-text": ("bedrock", lambda: stream_changed("bedrock", 1, put(["delta"], TEXT)),
                             ["holds a text at `delta`, where an object belongs"]),
    "bedrock-tool-piece-a-number": ("bedrock", lambda: bedrock_tool_stream(piece={"toolUse": {"input": 5}}),
                                    ["holds a number at `delta.toolUse.input`, where a text belongs"]),
    "bedrock-tool-piece-a-text": ("bedrock", lambda: bedrock_tool_stream(piece={"toolUse": "{}"}),
                                  ["holds a text at `delta.toolUse`, where an object belongs"]),
    "bedrock-tool-start-a-text": ("bedrock", lambda: bedrock_tool_stream({"start": {"toolUse": "f"}}),
                                  ["holds a text at `start.toolUse`, where an object belongs"]),
    "bedrock-tool-name-a-number": ("bedrock", lambda: bedrock_tool_stream(
        {"start": {"toolUse": {"toolUseId": "t1", "name": 7}}}), ["holds a number at `start.toolUse.name`"]),
    "bedrock-start-a-list": ("bedrock", lambda: bedrock_tool_stream({"start": [{"toolUse": {}}]}),
                             ["holds a list at `start`, where an object belongs"]),
}

STREAMED_WRONG = {**STREAMED_WRONG_CHAT, **STREAMED_WRONG_RESPONSES, **STREAMED_WRONG_ANTHROPIC,
                  **STREAMED_WRONG_GOOGLE, **STREAMED_WRONG_BEDROCK}


@pytest.mark.parametrize("case", list(STREAMED_WRONG))
async def test_a_streamed_member_of_the_wrong_shape_is_refused_naming_it(serve, case):
    api, parts, texts = STREAMED_WRONG[case]
    url = serve(api, parts(), {"Content-Type": STREAM_TYPE[api]})
    with pytest.raises(ProviderInternalError) as caught:
        await call(api, url)
    assert all(t in caught.value.message for t in texts), caught.value.message


def anthropic_events(change=None):
    stream = anthropic.stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": TEXT}]})
    if change:
        change(stream)
    return anthropic_wire(stream)


def unknown_blocks(stream):
    """An unknown block after the text, and an unknown delta of the text block."""
    stop = next(i for i, e in enumerate(stream) if e["type"] == "content_block_stop")
    stream[stop:stop] = [{"type": "content_block_delta", "index": 0, "delta": {"type": "future_delta", "text": 5}}]
    stream[stop + 2:stop + 2] = [{"type": "content_block_start", "index": 1, "content_block": {"type": "future",
                                                                                            "text": 5}},
                                 {"type": "content_block_stop", "index": 1}]


# Nulls where Anthropic's reply types allow them, and blocks, deltas and events of kinds
# unknown to us (named by a text), read as they always were: the answer, its call and its
# finish reason kept.
ANTHROPIC_READ = {
    "valid": (False, lambda body: None),
    "nulls": (False, lambda body: (body.update(stop_reason=None), body["content"][0].update(citations=None),
                                   body["usage"].update(cache_read_input_tokens=None, cache_creation_input_tokens=None,
                                                        output_tokens_details=None))),
    "unknown-block": (False, lambda body: body["content"].append({"type": "future", "text": 5, "id": []})),
    "streamed-valid": (True, None),
    "streamed-nulls": (True, lambda stream: (stream[-2]["delta"].update(stop_reason=None),
                                             stream[-2]["usage"].update(input_tokens=None, output_tokens_details=None),
                                             stream[0]["message"].update(stop_reason=None))),
    "streamed-unknown-kinds": (True, unknown_blocks),
}


@pytest.mark.parametrize("case", list(ANTHROPIC_READ))
async def test_anthropic_nulls_and_unknown_kinds_read_as_before(serve, serve_whole, case):
    streamed, change = ANTHROPIC_READ[case]
    if streamed:
        out, _ = await call("anthropic", serve("anthropic", anthropic_events(change),
                                               {"Content-Type": STREAM_TYPE["anthropic"]}))
        assert out.text == TEXT
        assert out.finish_details == {"stop_reason": None if "nulls" in case else "end_turn"}
        return
    body = with_tool_call("anthropic")
    change(body)
    out = await whole_call("anthropic", serve_whole("anthropic", body), tools=True)
    assert out.text == TEXT
    assert [(t.id, t.name, t.args) for t in out.tool_calls] == [("t1", "f", {"city": "Oslo"})]
    assert out.finish_details == {"stop_reason": None if case == "nulls" else "end_turn"}


@pytest.mark.parametrize("name, data", [("future_event", b"0"), ("ping", b"[]"), ("message", b'"x"')],
                         ids=["unknown-a-number", "ping-a-list", "unnamed-a-text"])
async def test_anthropic_events_of_unknown_kinds_are_passed_over_whatever_they_hold(serve, name, data):
    parts = anthropic_events()
    parts.insert(0, b"event: " + name.encode() + b"\ndata: " + data + b"\n\n")
    out, _ = await call("anthropic", serve("anthropic", parts, {"Content-Type": STREAM_TYPE["anthropic"]}))
    assert out.text == TEXT


# An error the provider reports inside its reply stays its own error (classified by its code
# and status) when a member of it is of another type: that member is named in it, never
# passed on. name: (API, streamed, the reply, the error's status, what its message holds)
def chat_error(error):
    return lambda: [b"data: " + json.dumps(chat.chunk({}, error=error)).encode() + b"\n\n", b"data: [DONE]\n\n"]


def responses_error(name, payload):
    return lambda: wire("responses", [(name, {"type": name} | payload)])


FAILED = responses.minimal_reply(TEXT) | {"status": "failed"}
EMBEDDED_WRONG = {
    "chat-message-a-number": ("chat", False, whole_reply("chat") | {"error": {"message": 5, "code": 429}}, 429,
                              "The model provider reported an error in the response. (The provider's reply holds "
                              "a number at `error.message`, where a text belongs: '5')"),
    "chat-code-an-object": ("chat", False, whole_reply("chat") | {"error": {"message": "slow down", "code": {"a": 1}}},
                            None, "slow down (The provider's reply holds an object at `error.code`, where a text or "
                                  "a whole number belongs: '{\"a\":1}')"),
    "chat-streamed-code-a-boolean": ("chat", True, chat_error({"message": "odd", "code": True}), None,
                                     "odd (The provider's reply holds a boolean at `error.code`"),
    "responses-message-a-list": ("responses", False, FAILED | {"error": {"message": ["x"], "code": "429"}}, 429,
                                 "holds a list at `error.message`, where a text belongs"),
    "responses-status-code-a-list": ("responses", False, FAILED | {"error": {
        "message": "gone", "code": "server_error", "status_code": [503]}}, None,
        "gone (The provider's reply holds a list at `error.status_code`, where a text or a whole number belongs"),
    "responses-streamed-message-a-number": ("responses", True, responses_error("error", {"message": 5, "code": "429"}),
                                            429, "holds a number at `message`, where a text belongs"),
    "responses-streamed-nested-code-a-list": ("responses", True, responses_error("error", {"error": {
        "message": "m", "code": ["x"], "status_code": 503}}), 503, "m (The provider's reply holds a list at `error.code`"),
    "responses-streamed-failed-code-a-number": ("responses", True, responses_error("response.failed", {
        "response": FAILED | {"error": {"message": "m", "code": 1.5}}}), None,
        "m (The provider's reply holds a number at `response.error.code`, where a text or a whole number belongs"),
}


@pytest.mark.parametrize("case", list(EMBEDDED_WRONG))
async def test_an_embedded_error_holding_a_member_of_another_type_names_it(serve, serve_whole, case):
    api, streamed, reply, status, said = EMBEDDED_WRONG[case]
    if streamed:
        url = serve(api, reply(), {"Content-Type": STREAM_TYPE[api]})
    else:
        url = serve_whole(api, reply)
    with pytest.raises(BaseInvokerError) as caught:
        await (call(api, url) if streamed else whole_call(api, url))
    raw = caught.value.__cause__
    assert said in str(raw), str(raw)
    assert raw.status_code == status and type(caught.value) is BY_STATUS[status]
    if re.search(r"[`.]code`", said):  # a code of another type is not passed on
        assert raw.code is None


BY_STATUS = {429: ProviderRateLimitError, 503: ProviderOverloadedError, None: InvokerRuntimeError}


@pytest.mark.parametrize("route, read, answer", [
    (lambda server: server.route("POST", anthropic.COUNT_PATH, json={"input_tokens": "7"}),
     lambda inv: inv.count_input_tokens("hi"), "holds a text at `input_tokens`, where a whole number belongs"),
    (lambda server: anthropic.route_model(server, "claude-test", max_input=1.5), lambda inv: inv.get_context_window(),
     "holds a number at `max_input_tokens`, where a whole number belongs"),
], ids=["count-a-text", "window-a-fraction"])
async def test_anthropic_counts_of_another_type_are_refused(fake_server, route, read, answer):
    route(fake_server)
    with pytest.raises(ProviderInternalError) as caught:
        await read(invoker("anthropic", fake_server.url))
    assert answer in caught.value.message, caught.value.message


def google_call_stream(args, pieces) -> list[bytes]:
    """A Gemini stream whose function call comes in two chunks: its name (and `args`), then
    the pieces of its arguments (`partialArgs`)."""
    start = {"name": "f", "willContinue": True} | ({} if args is None else {"args": args})
    return wire("google", [("", google_genai.reply({"functionCall": start}, finish=None)),
                           ("", google_genai.reply({"functionCall": {"partialArgs": pieces}}, finish=None)),
                           ("", google_genai.reply(finish="STOP"))])


@pytest.mark.parametrize("args, pieces, answer", [
    (None, [{"jsonPath": "$.city", "stringValue": "Oslo"}], {"city": "Oslo"}),
    ({"city": "Os"}, [{"jsonPath": "$.city", "stringValue": "lo"}], {"city": "Oslo"}),
    (None, True, "holds a boolean at `candidates.content.parts.functionCall.partialArgs`, where a list belongs"),
    (None, [7], "holds a number at `candidates.content.parts.functionCall.partialArgs`, where an object belongs"),
    (None, [{"jsonPath": "$.city", "stringValue": {"a": 1}}],
     "holds an object at `candidates.content.parts.functionCall.partialArgs.stringValue`, where a text belongs"),
    ("Oslo", [], "holds a text at `candidates.content.parts.functionCall.args`, where an object belongs"),
    ({"city": 5}, [{"jsonPath": "$.city.name", "stringValue": "Oslo"}],
     "an argument path that does not fit the arguments sent before it: '$.city.name'"),
    ({"city": "Oslo"}, [{"jsonPath": "$[0]", "stringValue": "Oslo"}], "does not fit the arguments"),
], ids=["joined", "continued", "pieces-a-boolean", "piece-a-number", "value-an-object", "args-a-text",
        "path-through-a-number",
        "index-of-an-object"])
async def test_google_streamed_arguments_of_the_wrong_shape_are_refused(serve, args, pieces, answer):
    url = serve("google", google_call_stream(args, pieces), {"Content-Type": STREAM_TYPE["google"]})
    inv = invoker("google", url)
    inv.set_tools(TOOLS)
    if isinstance(answer, dict):
        out = await inv.invoke("hi", event_emitter=EventEmitter([lambda event: None]))
        assert [(t.name, t.args) for t in out.tool_calls] == [("f", answer)]
        return
    with pytest.raises(ProviderInternalError) as caught:
        await inv.invoke("hi", event_emitter=EventEmitter([lambda event: None]))
    assert answer in caught.value.message, caught.value.message
