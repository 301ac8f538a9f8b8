"""The reply-reader fuzzer: provider replies, mutated, served on 127.0.0.1 to every LM reader
(Chat Completions, Responses, Anthropic, Gemini, Bedrock Converse, xAI over gRPC) and every
embedding reader, unstreamed, streamed event by event and one byte at a time.

    replies.py campaign --seconds N [--seed S] [--out DIR]   a campaign; findings and figures in DIR
    replies.py replay [FILE|DIR ...]                          cases again (the committed corpus by default)
    replies.py keep [FINDINGS]                                the committed corpus from a campaign's findings
    replies.py worker BATCH|-                                 runs a batch of cases (what the others start)

A case is a small JSON file: the reader, the call (unary or stream), the delivery (whole,
events, bytes), the status and content type, the writes of the reply (`parts`), and what it
must give (`check`). Every case holds these invariants: the process neither dies, nor hangs,
nor passes 2 GB (each batch runs in a child process, watched); a refusal is one of the
library's errors and not the catch-all wrapping a built-in error (save the two refusals the
reply itself makes: the provider's error reported in an `error` member, and TwelveLabs'
runtime error for an item it embedded nothing for); the answer's accessors work and vectors
hold numbers. `check` adds: "valid" the answer is `expect` (text and tool calls,
or the vectors); "same" the answer is the unmutated reply's, `expect` (text, tool calls,
finish details, usage), or with "same-or-refuse" a ProviderInternalError; "consistent" the
reply reads the same whole, event by event and one byte at a time; "required" a reply
without a member the provider's published type requires is refused; "aligned" vectors are
the unmutated reply's or the reply is refused.

Cases come from a seed: case i of seed s is always the same, so a campaign's findings replay.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import copy
import hashlib
import json
import os
import random
import select
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # tests/: the fakes

CORPUS = HERE / "replies"
RSS_LIMIT_MB = 2048
CASE_SECONDS = 60  # past this a case hangs: the invoker's own timeout is far shorter
BATCH = 150
BYTE_WRITES = 2048
RETRY = {"max_retries": 0, "timeout": 15}
TEXT, CALL_ID, CALL_NAME, CALL_ARGS = "Hello there", "call_1", "get_weather", {"city": "Oslo"}
V0, V1 = [0.5, 1.0, 1.5], [2.5, 3.0, 3.5]  # exact in float32
# The member each reply's published type requires: without it, a reply is another service's.
REQUIRED = {"chat": "choices", "responses": "output", "anthropic": "content", "bedrock": "output",
            "openai": "data", "jina": "data", "vllm": "data", "voyage": "data", "cohere": "embeddings",
            "google-em": "embeddings", "bedrock-cohere": "embeddings", "bedrock-titan": "embedding",
            "bedrock-marengo": "data"}


# ---- the readers --------------------------------------------------------------------------------

LM = ("chat", "responses", "anthropic", "google", "bedrock", "xai")
# embedding readers: the texts a call embeds (a text alone: one request per item, one vector back)
EM = {"openai": ["a", "b"], "jina": ["a", "b"], "vllm": "a", "cohere": ["a", "b"], "voyage": ["a", "b"],
      "google-em": ["a", "b"], "huggingface": "a", "bedrock-titan": "a", "bedrock-cohere": ["a", "b"],
      "bedrock-marengo": "a", "twelvelabs": "a"}
READERS = LM + tuple(EM)
STREAM_TYPE = "text/event-stream"
EVENT_STREAM = "application/vnd.amazon.eventstream"


def lm_path(api: str, stream: bool) -> str:
    from fakes import google_genai

    if api == "google":
        return google_genai.model_path() + (":streamGenerateContent" if stream else ":generateContent")
    return {"chat": "/v1/chat/completions", "responses": "/v1/responses", "anthropic": "/v1/messages"}[api]


EM_PATHS = {"openai": "/v1/embeddings", "jina": "/v1/embeddings", "vllm": "/v1/embeddings", "cohere": "/v2/embed",
            "voyage": "/v1/embeddings", "google-em": "/v1beta/models/gemini-embedding-001:batchEmbedContents",
            "huggingface": "/embed", "twelvelabs": "/embed"}
BEDROCK_EM = {"bedrock-titan": "amazon.titan-embed-text-v2:0", "bedrock-cohere": "cohere.embed-english-v3",
              "bedrock-marengo": "us.twelvelabs.marengo-embed-2-7-v1:0"}


def tool():
    from ravu_core.schema import Tool

    return Tool(name=CALL_NAME, description="the weather", input_schema={
        "type": "object", "properties": {"city": {"type": "string"}}})


def em_invoker(reader: str, url: str):
    from ravu_inference import em_invoker as em

    if reader == "openai":
        return em.OpenAIEMInvoker("text-embedding-3-small", api_key="k", base_url=url + "/v1", retry_config=RETRY)
    if reader == "jina":
        return em.JinaEMInvoker("jina-embeddings-v3", api_key="k", base_url=url + "/v1", retry_config=RETRY)
    if reader == "vllm":
        return em.VLLMEMInvoker("e5", url + "/v1", retry_config=RETRY)
    if reader == "cohere":
        return em.CohereEMInvoker("embed-v4.0", api_key="k", base_url=url, retry_config=RETRY)
    if reader == "voyage":
        return em.VoyageEMInvoker("voyage-3.5-lite", api_key="k", model_kwargs={"base_url": url + "/v1"},
                                  retry_config=RETRY)
    if reader == "google-em":
        return em.GoogleEMInvoker("gemini-embedding-001", api_key="k", retry_config=RETRY)
    if reader == "huggingface":
        return em.HuggingFaceEMInvoker(url + "/embed", api_key="k", retry_config=RETRY)
    if reader == "twelvelabs":
        return em.TwelveLabsEMInvoker("marengo3.0", api_key="k", model_kwargs={"base_url": url}, retry_config=RETRY)
    from fakes.bedrock import KEY_ID, SECRET

    return em.BedrockEMInvoker(BEDROCK_EM[reader], access_key_id=KEY_ID, secret_access_key=SECRET,
                               model_kwargs={"endpoint_url": url}, retry_config=RETRY)


# ---- JSON with what json.dumps cannot write ---------------------------------------------------

class Raw:
    """Bytes written as they are where a value goes."""

    def __init__(self, data: bytes):
        self.data = data


class Pairs:
    """An object as its members in order, a name possibly twice."""

    def __init__(self, items: list):
        self.items = items


def dump(value) -> bytes:
    if isinstance(value, Raw):
        return value.data
    if isinstance(value, Pairs):
        return b"{" + b",".join(dump(k) + b":" + dump(v) for k, v in value.items) + b"}"
    if isinstance(value, dict):
        return b"{" + b",".join(dump(k) + b":" + dump(v) for k, v in value.items()) + b"}"
    if isinstance(value, list):
        return b"[" + b",".join(dump(v) for v in value) + b"]"
    return json.dumps(value).encode()


# ---- seeds: valid replies built from one answer, recorded replies, generated ones -----------

def sse_block(data: bytes, name: str | None = None) -> bytes:
    return (b"event: " + name.encode() + b"\n" if name else b"") + b"data: " + data + b"\n\n"


def halves(text: str) -> list[str]:
    cut = len(text) // 2
    return [text[:cut], text[cut:]]


class Seed:
    """A reply before mutation: `body` a JSON tree (unary), or `events` [(name, tree)] (a
    stream); `expect` what a valid one gives."""

    def __init__(self, reader, call, origin, body=None, events=None, expect=None):
        self.reader, self.call, self.origin = reader, call, origin
        self.body, self.events, self.expect = body, events, expect


def built_seeds() -> list[Seed]:
    """For each LM reader a reply and a stream that give TEXT and one tool call; for each
    embedding reader a reply giving V0 (and V1), items in reverse order where they are indexed."""
    from fakes import anthropic, google_genai, openai_chat_completions as chat, openai_responses as responses

    args = json.dumps(CALL_ARGS)
    lm_expect = {"text": TEXT, "tool_calls": [[CALL_ID, CALL_NAME, CALL_ARGS]]}
    out = []
    call = {"id": CALL_ID, "type": "function", "function": {"name": CALL_NAME, "arguments": args}}
    usage = {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}
    out.append(Seed("chat", "unary", "built", body=chat.reply({"content": TEXT, "tool_calls": [call]},
                                                                  finish_reason="tool_calls", usage=usage)))
    chunks = [chat.chunk({"role": "assistant", "content": ""})]
    chunks += [chat.chunk({"content": p}) for p in halves(TEXT)]
    first, rest = halves(args)
    chunks.append(chat.chunk({"tool_calls": [{"index": 0, "id": CALL_ID, "type": "function",
                                              "function": {"name": CALL_NAME, "arguments": first}}]}))
    chunks.append(chat.chunk({"tool_calls": [{"index": 0, "function": {"arguments": rest}}]}))
    chunks.append(chat.chunk({}, finish_reason="tool_calls"))
    chunks.append(chat.chunk(choices=[], usage=usage))
    out.append(Seed("chat", "stream", "built", events=[(None, c) for c in chunks] + [(None, Raw(b"[DONE]"))]))

    fc = {"type": "function_call", "id": "fc_1", "call_id": CALL_ID, "name": CALL_NAME, "arguments": args,
          "status": "completed"}
    whole = responses.minimal_reply(TEXT)
    whole["output"].append(fc)
    out.append(Seed("responses", "unary", "built", body=whole))
    seq = iter(range(100))
    start = dict(whole, status="in_progress", output=[])
    msg = dict(whole["output"][0], content=[])
    evs = [{"type": "response.created", "response": start},
           {"type": "response.output_item.added", "output_index": 0, "item": msg}]
    evs += [{"type": "response.output_text.delta", "item_id": "msg_1", "output_index": 0, "content_index": 0,
             "delta": p} for p in halves(TEXT)]
    evs += [{"type": "response.output_item.done", "output_index": 0, "item": whole["output"][0]},
            {"type": "response.output_item.added", "output_index": 1, "item": dict(fc, arguments="")}]
    evs += [{"type": "response.function_call_arguments.delta", "item_id": "fc_1", "output_index": 1, "delta": p}
            for p in halves(args)]
    evs += [{"type": "response.output_item.done", "output_index": 1, "item": fc},
            {"type": "response.completed", "response": whole}]
    for e in evs:
        e["sequence_number"] = next(seq)
    out.append(Seed("responses", "stream", "built", events=[(e["type"], e) for e in evs]))

    use = {"type": "tool_use", "id": CALL_ID, "name": CALL_NAME, "input": CALL_ARGS}
    out.append(Seed("anthropic", "unary", "built", body=anthropic.minimal_reply(
        TEXT, content=[{"type": "text", "text": TEXT}, use], stop_reason="tool_use")))
    stream = anthropic.stream_of([{"type": "text", "text": ""}, dict(use, input={})],
                                 {0: [{"type": "text_delta", "text": p} for p in halves(TEXT)],
                                  1: [{"type": "input_json_delta", "partial_json": p} for p in halves(args)]},
                                 stop_reason="tool_use")
    out.append(Seed("anthropic", "stream", "built", events=[(e["type"], e) for e in stream]))

    fcall = {"functionCall": {"id": CALL_ID, "name": CALL_NAME, "args": CALL_ARGS}}
    out.append(Seed("google", "unary", "built", body=google_genai.reply({"text": TEXT}, fcall)))
    out.append(Seed("google", "stream", "built", events=[
        (None, google_genai.reply({"text": halves(TEXT)[0]}, finish=None)),
        (None, google_genai.reply({"text": halves(TEXT)[1]}, finish=None)),
        (None, google_genai.reply(fcall, finish="STOP"))]))

    tool = {"toolUse": {"toolUseId": CALL_ID, "name": CALL_NAME, "input": CALL_ARGS}}
    busage = {"inputTokens": 5, "outputTokens": 3, "totalTokens": 8}
    out.append(Seed("bedrock", "unary", "built", body={
        "output": {"message": {"role": "assistant", "content": [{"text": TEXT}, tool]}}, "stopReason": "tool_use",
        "usage": busage, "metrics": {"latencyMs": 1}}))
    bev = [("messageStart", {"role": "assistant"})]
    bev += [("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": p}}) for p in halves(TEXT)]
    bev += [("contentBlockStop", {"contentBlockIndex": 0}),
            ("contentBlockStart", {"contentBlockIndex": 1, "start": {"toolUse": {"toolUseId": CALL_ID,
                                                                                 "name": CALL_NAME}}})]
    bev += [("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": p}}}) for p in halves(args)]
    bev += [("contentBlockStop", {"contentBlockIndex": 1}), ("messageStop", {"stopReason": "tool_use"}),
            ("metadata", {"usage": busage, "metrics": {"latencyMs": 1}})]
    out.append(Seed("bedrock", "stream", "built", events=bev))

    from fakes import xai_grpc as xai
    from google.protobuf import json_format

    xcall = xai.function_call(CALL_ID, CALL_NAME, args)
    unary = xai.completion(TEXT, tool_calls=[xcall], finish="REASON_TOOL_CALLS", usage=xai.usage())
    out.append(Seed("xai", "unary", "built", body=json_format.MessageToDict(unary)))
    xchunks = [xai.chunk(p) for p in halves(TEXT)] + [xai.chunk(tool_calls=[xcall]),
                                                       xai.chunk(finish="REASON_TOOL_CALLS", usage=xai.usage())]
    out.append(Seed("xai", "stream", "built", events=[(None, json_format.MessageToDict(c)) for c in xchunks]))
    for s in out:
        if s.body is not None or s.reader in LM:
            s.expect = lm_expect

    def b64(v):
        return base64.b64encode(struct.pack(f"<{len(v)}f", *v)).decode()

    def indexed(encode):
        return [{"object": "embedding", "index": 1, "embedding": encode(V1)},
                {"object": "embedding", "index": 0, "embedding": encode(V0)}]

    def plain(v):
        return v

    listed = {"object": "list", "model": "m", "usage": {"prompt_tokens": 2, "total_tokens": 2}}
    em = {
        "openai": dict(listed, data=indexed(b64)),
        "jina": dict(listed, data=indexed(plain)),
        "vllm": dict(listed, data=[{"object": "embedding", "index": 0, "embedding": V0}]),
        "voyage": dict(listed, data=indexed(b64), usage={"total_tokens": 2}),
        "cohere": {"id": "e-1", "texts": ["a", "b"], "embeddings": {"float": [V0, V1]},
                   "meta": {"api_version": {"version": "2"}, "billed_units": {"input_tokens": 2}},
                   "response_type": "embeddings_by_type"},
        "google-em": {"embeddings": [{"values": V0}, {"values": V1}]},
        "huggingface": V0,
        "bedrock-titan": {"embedding": V0, "inputTextTokenCount": 1},
        "bedrock-cohere": {"id": "c1", "embeddings": [V0, V1], "texts": ["a", "b"],
                           "response_type": "embeddings_floats"},
        "bedrock-marengo": {"data": [{"embedding": V0, "embeddingOption": "visual-text"}]},
        "twelvelabs": {"model_name": "marengo3.0", "text_embedding": {"segments": [{"float": V0}],
                                                                      "error_message": None}},
    }
    for reader, body in em.items():
        out.append(Seed(reader, "unary", "built", body=body,
                        expect={"vectors": [V0, V1] if isinstance(EM[reader], list) else V0}))
    return out




def loads_or_raw(line: str):
    """A recorded line's JSON, or the line as it came (a recording may hold text that is not JSON)."""
    try:
        return json.loads(line)
    except ValueError:
        return Raw(line.encode())
RECORDED_DIRS = {"chat": "chat-completions", "responses": "openai-responses", "anthropic": "anthropic",
                 "google": "google", "bedrock": "bedrock"}


def recorded_seeds() -> list[Seed]:
    """The recorded replies of the LM APIs (tests/fakes/recorded, then the shared fixtures)."""
    from fakes.shared import recorded_dir

    recorded = recorded_dir()  # the fuzzer needs them: without them it is an error
    out, seen = [], set()
    for root in (HERE.parent / "fakes" / "recorded", recorded):
        for api, folder in RECORDED_DIRS.items():
            for path in sorted((root / folder).glob("*")) if (root / folder).is_dir() else []:
                key = (api, path.name)
                if key in seen or path.suffix not in (".json", ".txt"):
                    continue
                seen.add(key)
                text = path.read_text()
                if path.name.endswith(".chunks.txt"):
                    lines = [loads_or_raw(line) for line in text.splitlines() if line.strip()]
                    if api == "bedrock":
                        events = [next(iter(line.items())) for line in lines if isinstance(line, dict)]
                    elif api in ("responses", "anthropic"):
                        events = [(line.get("type") if isinstance(line, dict) else "message", line) for line in lines]
                    else:
                        events = [(None, line) for line in lines]
                        if api == "chat" and not any(isinstance(e, Raw) for _, e in events):
                            events.append((None, Raw(b"[DONE]")))
                    out.append(Seed(api, "stream", f"recorded {folder}/{path.name}", events=events))
                else:
                    out.append(Seed(api, "unary", f"recorded {folder}/{path.name}", body=json.loads(text)))
    cohere = recorded / "cohere-embed" / "cohere-embedding.json"
    if cohere.exists():
        out.append(Seed("cohere", "unary", "recorded cohere-embed/cohere-embedding.json",
                        body=json.loads(cohere.read_text())))
    return out


def generated_seeds(seed: int, n: int) -> list[Seed]:
    """Replies generated from the providers' published reply types (fakes.reply_types)."""
    from fakes.reply_types import Models, Shapes

    out = []
    try:
        from anthropic import types as at
        from google.genai import types as gt
        from openai.types import responses as rt
        from openai.types.chat import ChatCompletion, ChatCompletionChunk
    except ImportError:  # the SDKs are test tools: without them, the other seeds
        return out
    for i in range(n):
        g = Models(seed * 1000 + i, max_depth=4)
        out.append(Seed("chat", "unary", f"generated ChatCompletion {i}", body=g.model(ChatCompletion)))
        out.append(Seed("chat", "stream", f"generated ChatCompletionChunk {i}",
                        events=[(None, g.model(ChatCompletionChunk)) for _ in range(3)] + [(None, Raw(b"[DONE]"))]))
        out.append(Seed("responses", "unary", f"generated Response {i}", body=g.model(rt.Response)))
        events = [g.value(rt.ResponseStreamEvent, 1) for _ in range(4)]
        out.append(Seed("responses", "stream", f"generated ResponseStreamEvent {i}",
                        events=[(e.get("type"), e) for e in events if isinstance(e, dict)]))
        out.append(Seed("anthropic", "unary", f"generated Message {i}", body=g.model(at.Message)))
        events = [g.value(at.RawMessageStreamEvent, 1) for _ in range(4)]
        out.append(Seed("anthropic", "stream", f"generated RawMessageStreamEvent {i}",
                        events=[(e.get("type"), e) for e in events if isinstance(e, dict)]))
        out.append(Seed("google", "unary", f"generated GenerateContentResponse {i}",
                        body=g.model(gt.GenerateContentResponse)))
        out.append(Seed("google", "stream", f"generated GenerateContentResponse stream {i}",
                        events=[(None, g.model(gt.GenerateContentResponse)) for _ in range(3)]))
        s = Shapes(seed * 1000 + i, max_depth=4)
        out.append(Seed("bedrock", "unary", f"generated ConverseResponse {i}", body=s.output("Converse")))
        from fakes.reply_types import bedrock_model

        members = bedrock_model().shape_for("ConverseStreamOutput").members
        kinds = [k for k, m in members.items() if not m.metadata.get("exception")]
        events = [(kind, s.shape(members[kind], 1)) for kind in (s.rng.choice(kinds) for _ in range(4))]
        out.append(Seed("bedrock", "stream", f"generated ConverseStreamOutput {i}", events=events))
    return out


# ---- cases --------------------------------------------------------------------------------------

def wire(seed: Seed, body=None, events=None) -> tuple[list[bytes], str]:
    """The writes of a reply and its content type."""
    reader = seed.reader
    if seed.call == "unary":
        if reader == "xai":
            return [grpc_message(body, "GetChatCompletionResponse")], "application/grpc"
        return [dump(body)], "application/json"
    if reader == "bedrock":
        from fakes.bedrock import event_frame

        return [event_frame(name, dump(tree)) for name, tree in events], EVENT_STREAM
    if reader == "xai":
        return [grpc_message(tree, "GetChatCompletionChunk") for _, tree in events], "application/grpc"
    return [sse_block(dump(tree), name) for name, tree in events], STREAM_TYPE


def grpc_message(tree, cls: str) -> bytes:
    """A gRPC message from its JSON form; what protobuf's JSON cannot hold (a mutation) goes
    in as the proto's bytes changed the same way where it can, else as bytes of its own."""
    from fakes.grpc_h2 import grpc_frame
    from google.protobuf import json_format
    from xai_sdk.proto import chat_pb2

    message = getattr(chat_pb2, cls)()
    try:
        json_format.Parse(dump(tree), message, ignore_unknown_fields=True)
        data = message.SerializeToString()
    except Exception:  # not the message's JSON: its bytes are the mutation's JSON text
        data = dump(tree)
    return grpc_frame(data)


def encode_parts(parts: list[bytes]) -> list:
    out = []
    for p in parts:
        try:
            text = p.decode()
            out.append(text if "\r" not in text else {"b64": base64.b64encode(p).decode()})
        except UnicodeDecodeError:
            out.append({"b64": base64.b64encode(p).decode()})
    return out


def decode_parts(parts: list) -> list[bytes]:
    return [base64.b64decode(p["b64"]) if isinstance(p, dict) else p.encode() for p in parts]


# ---- mutations ------------------------------------------------------------------------------

HUGE = [b"18446744073709551616", b"-9223372036854775809", b"1e400", b"123456789012345678901234567890",
        b"-0.0", b"1.7976931348623157e309", b"4.9e-325"]
OTHER_TYPES = [None, 0, -1, 1.5, "", "abc", [], {}, True, ["abc"], {"a": 1}, [None], [[1.0]]]
FREE_FORM = {"input", "args", "arguments", "partial_json"}  # members whose JSON is the tool call's own
BAD_UTF8 = [b"\xed\xa0\x80", b"\xff", b"caf\xc3", b"\xc0\xaf", b"\xf4\x90\x80\x80"]


def paths(tree, at=()):
    """Every (path, value) under a JSON tree, the tree itself first."""
    yield at, tree
    if isinstance(tree, dict):
        for k, v in tree.items():
            yield from paths(v, at + (k,))
    elif isinstance(tree, list):
        for i, v in enumerate(tree):
            yield from paths(v, at + (i,))


def put(tree, path, value):
    if not path:
        return value
    parent = get(tree, path[:-1])
    parent[path[-1]] = value
    return tree


def get(tree, path):
    for k in path:
        tree = tree[k]
    return tree


def name_of(path) -> str:
    return ".".join(str(p) for p in path) or "(root)"


def mutate_tree(rng: random.Random, tree):
    """One change to a JSON tree: (the tree, its name, what it is: "any", "neutral",
    "huge-extra", "index")."""
    if isinstance(tree, (Raw, Pairs)):
        return tree, "kept as it was", "any"
    tree = copy.deepcopy(tree)
    every = list(paths(tree))
    members = [(p, v) for p, v in every if p]
    kind = rng.choice(["drop", "drop", "retype", "retype", "dup", "deep", "huge", "utf8", "extra", "huge-extra",
                       "surrogate"])
    if kind in ("drop", "retype", "dup") and not members:
        kind = "extra"
    if kind == "drop":
        path, _ = rng.choice(members)
        parent = get(tree, path[:-1])
        del parent[path[-1]]
        return tree, f"drop {name_of(path)}", "index" if path[-1] == "index" else "any"
    if kind == "retype":
        path, value = rng.choice(members)
        others = [o for o in OTHER_TYPES if type(o) is not type(value)]
        new = rng.choice(others)
        return put(tree, path, json.loads(json.dumps(new))), f"retype {name_of(path)} to {json.dumps(new)}", \
            "index" if path[-1] == "index" else "any"
    if kind == "dup":
        objects = [(p, v) for p, v in every if isinstance(v, dict) and v]
        if not objects:
            return mutate_tree(rng, tree)
        path, obj = rng.choice(objects)
        key = rng.choice(list(obj))
        other = rng.choice([o for o in OTHER_TYPES if type(o) is not type(obj[key])])
        items = list(obj.items())
        at = rng.randrange(len(items) + 1)
        items.insert(at, (key, other))
        return put(tree, path, Pairs(items)), f"duplicate {name_of(path + (key,))} as {json.dumps(other)}", \
            "index" if key == "index" else "any"
    if kind == "deep":
        path, _ = rng.choice(every)
        n = rng.choice([64, 300, 5000, 100000])
        nest = Raw(b"[" * n + b"]" * n) if rng.random() < 0.5 else Raw(b'{"a":' * n + b"1" + b"}" * n)
        return put(tree, path, nest), f"nest {name_of(path)} {n} deep", "any"
    if kind == "huge":
        numbers = [(p, v) for p, v in members if isinstance(v, (int, float)) and not isinstance(v, bool)] or members
        if not numbers:
            return mutate_tree(rng, tree)
        path, _ = rng.choice(numbers)
        value = rng.choice(HUGE)
        return put(tree, path, Raw(value)), f"number {name_of(path)} = {value.decode()}", \
            "index" if path[-1] == "index" else "any"
    if kind in ("utf8", "surrogate"):
        texts = [(p, v) for p, v in members if isinstance(v, str)]
        if not texts:
            return mutate_tree(rng, tree)
        path, value = rng.choice(texts)
        cut = rng.randint(0, len(value))
        if kind == "utf8":
            bad = rng.choice(BAD_UTF8)
            raw = Raw(json.dumps(value[:cut]).encode()[:-1] + bad + json.dumps(value[cut:]).encode()[1:])
            return put(tree, path, raw), f"invalid UTF-8 {bad.hex()} in {name_of(path)}", "any"
        raw = Raw(json.dumps(value[:cut]).encode()[:-1] + b"\\ud800" + json.dumps(value[cut:]).encode()[1:])
        return put(tree, path, raw), f"lone surrogate escape in {name_of(path)}", "any"
    # An unknown member goes where the provider's type has members, not into a tool's own arguments.
    objects = [(p, v) for p, v in every if isinstance(v, dict) and not FREE_FORM.intersection(map(str, p))]
    if not objects:
        return tree, "nothing to add to", "any"
    path, obj = rng.choice(objects)
    if kind == "extra":
        obj["x_fuzz_extra"] = rng.choice([1, "x", None, [1, {"b": 2}], {"c": []}])
        return tree, f"unknown member in {name_of(path)}", "neutral"
    items = list(obj.items()) + [("x_fuzz_extra", Raw(rng.choice(HUGE[:2] + HUGE[3:4])))]
    return put(tree, path, Pairs(items)), f"unknown member beyond 64 bits in {name_of(path)}", "huge-extra"


def mutate_bytes(rng: random.Random, parts: list[bytes]):
    """One change to the bytes of a reply's writes."""
    if not parts:
        return [rng.choice(BAD_UTF8)], "a body of bytes alone"
    i = rng.randrange(len(parts))
    p = parts[i]
    kind = rng.choice(["flip", "insert-bad", "cut", "cut-all"])
    if kind == "flip" and p:
        at = rng.randrange(len(p))
        parts[i] = p[:at] + bytes([p[at] ^ (1 << rng.randrange(8))]) + p[at + 1:]
        return parts, f"bit flipped in write {i} at {at}"
    if kind == "insert-bad":
        at = rng.randint(0, len(p))
        bad = rng.choice(BAD_UTF8)
        parts[i] = p[:at] + bad + p[at:]
        return parts, f"bytes {bad.hex()} put in write {i} at {at}"
    if kind == "cut" and p:
        at = rng.randrange(len(p))
        return parts[:i] + [p[:at]], f"cut in write {i} at {at}"
    at = rng.randint(0, sum(map(len, parts)))
    whole = b"".join(parts)[:at]
    return [whole], f"whole reply cut at byte {at}"


def mutate_events(rng: random.Random, events: list):
    events = list(events)
    if not events:
        return events, "no event"
    kind = rng.choice(["drop", "repeat", "swap", "end-early", "from-elsewhere"])
    if len(events) < 2 and kind in ("swap", "drop"):
        kind = "repeat"
    i = rng.randrange(len(events))
    if kind == "drop":
        del events[i]
        return events, f"event {i} dropped"
    if kind == "repeat":
        events.insert(i, events[i])
        return events, f"event {i} repeated"
    if kind == "swap":
        j = rng.randrange(len(events))
        events[i], events[j] = events[j], events[i]
        return events, f"events {i} and {j} swapped"
    if kind == "end-early":
        return events[:i], f"stream ends after {i} events"
    j = rng.randrange(len(events))
    events.insert(rng.randrange(len(events) + 1), events[j])
    return events, f"event {j} sent again elsewhere"


class Generator:
    """The cases of one campaign seed; case i is the same whatever the batches."""

    def __init__(self, seed: int):
        self.seed = seed
        self.seeds = built_seeds() + recorded_seeds() + generated_seeds(seed, 6)

    def case(self, index: int) -> dict:
        rng = random.Random(f"{self.seed}:{index}")
        built = [s for s in self.seeds if s.origin == "built"]
        seed = rng.choice(built) if rng.random() < 0.4 else rng.choice(self.seeds)
        delivery = rng.choice(["whole", "bytes"] if seed.call == "unary" else ["events", "events", "bytes"])
        check, mutations, role = "any", [], "any"
        body, events = seed.body, seed.events
        roll = rng.random()
        if roll < 0.06:  # unmutated: how a valid reply reads
            check = "valid" if seed.expect else "consistent"
        else:
            for _ in range(1 if rng.random() < 0.7 else rng.randint(2, 3)):
                if seed.call == "unary":
                    body, name, r = mutate_tree(rng, body)
                else:
                    if rng.random() < 0.3:
                        events, name = mutate_events(rng, events)
                        r = "any"
                    else:
                        if not events:
                            continue
                        k = rng.randrange(len(events))
                        ev_name, tree = events[k]
                        tree, name, r = mutate_tree(rng, tree)
                        events = events[:k] + [(ev_name, tree)] + events[k + 1:]
                        name = f"event {k}: {name}"
                mutations.append(name)
                role = r if len(mutations) == 1 else "any"
        parts, content_type = wire(seed, body, events)
        if mutations and rng.random() < 0.15:
            parts, name = mutate_bytes(rng, list(parts))
            mutations.append(name)
            role = "any"
        expect = seed.expect
        if role in ("neutral", "huge-extra") and seed.origin == "built":
            check = "same" if role == "neutral" else "same-or-refuse"
        elif role == "index" and seed.reader in EM and seed.origin == "built":
            check = "aligned"
        elif (check == "any" and seed.call == "unary" and len(mutations) == 1
              and mutations[0].split(" ", 1)[0] in ("drop", "retype") and seed.reader in REQUIRED
              and mutations[0].split(" ")[1] == REQUIRED[seed.reader]):
            check = "required"
        if check in ("any", "consistent", "required"):
            expect = None
        return {"reader": seed.reader, "call": seed.call, "delivery": delivery, "status": 200,
                "type": content_type, "parts": encode_parts(parts), "check": check, "expect": expect,
                "origin": seed.origin, "mutation": "; ".join(mutations) or "none", "case": f"{self.seed}:{index}"}


# ---- the worker: one process, one server of each kind, cases in turn ----------------------

class Servers:
    async def start(self):
        from fakes.bedrock import KEY_ID, SECRET, FakeBedrock
        from fakes.grpc_h2 import RawGrpcServer
        from fakes.http_server import FakeServer

        os.environ.update(AWS_ACCESS_KEY_ID=KEY_ID, AWS_SECRET_ACCESS_KEY=SECRET, AWS_EC2_METADATA_DISABLED="true",
                          AWS_DEFAULT_REGION="us-east-1")
        self.http = await FakeServer().start()
        self.bedrock = await FakeBedrock().start()
        self.current: dict | None = None
        self.grpc = await RawGrpcServer(self._grpc_script).start()
        os.environ["GOOGLE_GEMINI_BASE_URL"] = self.http.url
        self.invokers: dict = {}
        return self

    async def stop(self):
        for inv in self.invokers.values():
            release = getattr(inv, "release_resources", None)
            if release is not None:
                try:
                    await release()
                except Exception:
                    pass
        await self.http.stop()
        await self.bedrock.stop()
        await self.grpc.stop()

    async def _grpc_script(self, connection):
        while True:
            request = await connection.request()
            case = self.current
            connection.headers(request.stream_id)
            sent = True
            for block in writes(case) if case else []:  # a reply past the windows waits for the client
                sent = sent and await connection.send(request.stream_id, block)
            if sent:  # else the client reset the stream
                connection.headers(request.stream_id, [("grpc-status", "0")], end=True)

    def invoker(self, reader: str, fresh: bool = False):
        if fresh or reader not in self.invokers:
            from fakes.invokers import lm_invoker

            if reader in LM:
                url = self.grpc.host if reader == "xai" else self.bedrock.url if reader == "bedrock" else self.http.url
                self.invokers[reader] = lm_invoker(reader, url, RETRY, tools=[tool()])
            else:
                url = self.bedrock.url if reader.startswith("bedrock") else self.http.url
                self.invokers[reader] = em_invoker(reader, url)
        return self.invokers[reader]

    def serve(self, case: dict) -> None:
        from fakes.bedrock import scripted

        self.current = case
        reader, stream = case["reader"], case["call"] == "stream"
        blocks = writes(case)
        headers = {"Content-Type": case["type"]}
        self.http.reset()
        self.bedrock.reset()
        if reader == "xai":
            return
        if reader == "bedrock" or reader.startswith("bedrock-"):
            op = "converse_stream" if stream else "converse" if reader == "bedrock" else "invoke_model"
            self.bedrock.respond(op, lambda r: scripted(case["status"], b"", headers, blocks))
            return
        path = lm_path(reader, stream) if reader in LM else EM_PATHS[reader]
        self.http.route("POST", path, status=case["status"], chunks=blocks, headers=headers, schema=None)


def writes(case: dict) -> list[bytes]:
    parts = decode_parts(case["parts"])
    if case["delivery"] == "bytes":  # one byte at a time (a long reply in as many pieces as a short one's bytes)
        data = b"".join(parts)
        step = -(-len(data) // BYTE_WRITES) or 1
        return [data[i:i + step] for i in range(0, len(data), step)]
    if case["delivery"] == "whole":
        return [b"".join(parts)]
    return parts


def reported_error(cause) -> bool:
    """The provider's own error reported inside a reply (an `error` member), raised as the
    plain `Exception` carrying `code` and `status_code` for the error translator to class:
    with no status and a code no strategy knows it lands in the catch-all, and that is the
    provider's reply read right, not a reader's fault."""
    return type(cause) is Exception and hasattr(cause, "code") and hasattr(cause, "status_code")


def builtin_error(error: BaseException) -> tuple[str, str] | None:
    """(class, message) of the built-in (or pydantic) error the catch-all wraps, if it wraps
    one other than the provider's reported error."""
    info = getattr(error, "debug_info", None)
    info = info if isinstance(info, dict) else {}
    cause = error.__cause__ or error.__context__
    if reported_error(cause):
        return None
    if cause is not None and (type(cause).__module__ == "builtins" or type(cause).__name__ == "ValidationError"):
        return type(cause).__name__, str(cause)[:200]
    kind = info.get("error_type")
    if isinstance(kind, str):
        import builtins

        if isinstance(getattr(builtins, kind, None), type) or kind == "ValidationError":
            return kind, str(info.get("original_message", ""))[:200]
    return None


def service_refusal(case: dict, wrapped: tuple[str, str]) -> bool:
    """The TwelveLabs service's own word that it embedded nothing: an item's reply whose
    list of segments is empty or absent is refused with a runtime error carrying the reply's
    `error_message` (the fixed text when it has none), and the translator leaves that in the
    catch-all. Any other fault of such a reply is the provider's named error."""
    if case["reader"] != "twelvelabs" or case["status"] != 200 or wrapped[0] != "RuntimeError":
        return False
    try:  # a member given twice is read at its first place, as the reader reads it
        reply = json.loads(b"".join(decode_parts(case["parts"])),
                           object_pairs_hook=lambda pairs: dict(reversed(pairs)))
    except ValueError:
        return False
    holder = reply.get("text_embedding") if isinstance(reply, dict) else None
    if not isinstance(holder, dict) or holder.get("segments") not in (None, []):
        return False
    message = holder.get("error_message")
    return wrapped[1] == (str(message) if message else "TwelveLabs returned no embedding.")


def numbers(vector) -> bool:
    return isinstance(vector, list) and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in vector)


def summary(reader: str, out):
    """What a reader's answer says, its accessors all read; raises when one fails."""
    if reader in EM:
        return {"vectors": out}
    for name in ("texts", "outputs", "attachments", "thinkings", "citations", "code_exec_results", "mcp_calls",
                 "structured_outputs", "structured_output"):
        getattr(out, name)
    repr(out)
    calls = [[t.id, t.name, t.args] for t in out.tool_calls]
    json.dumps(calls)
    return {"text": out.text, "tool_calls": calls, "finish": dict(out.finish_details or {}),
            "usage": repr(out.token_usage)}


async def call(servers: Servers, case: dict):
    """(outcome, detail): "ok" with the summary, "refused" with the error's class and message,
    or "foreign" with a non-library error."""
    from ravu_core import EventEmitter
    from ravu_inference.exceptions import BaseInvokerError

    servers.serve(case)
    reader = case["reader"]
    try:
        inv = servers.invoker(reader)
        if reader in EM:
            out = await inv.invoke(EM[reader])
        elif case["call"] == "stream":
            out = await inv.invoke("hi", event_emitter=EventEmitter([lambda event: None]))
        else:
            out = await inv.invoke("hi")
    except BaseInvokerError as e:
        return "refused", {"class": type(e).__name__, "message": str(getattr(e, "message", e))[:300],
                           "wraps": builtin_error(e) if type(e).__name__ == "InvokerRuntimeError" else None}
    except BaseException as e:  # noqa: BLE001 - what the fuzzer looks for
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        return "foreign", {"class": type(e).__name__, "message": str(e)[:300]}
    try:
        return "ok", summary(reader, out)
    except Exception as e:  # noqa: BLE001
        return "accessor", {"class": type(e).__name__, "message": str(e)[:300]}


def same_answer(a: dict, b: dict, keys) -> bool:
    return all(json.dumps(a.get(k), sort_keys=True) == json.dumps(b.get(k), sort_keys=True) for k in keys)


async def judge(servers: Servers, case: dict) -> dict | None:
    """The finding a case makes, or None when it holds every invariant."""
    outcome, detail = await call(servers, case)
    reader, check = case["reader"], case["check"]
    if outcome == "foreign":
        if detail["class"] == "TimeoutError" and "retry_config.timeout" in detail["message"]:
            return {"kind": "hang", "what": "the call's time limit passed", "message": detail["message"]}
        return {"kind": "foreign", "error": detail["class"], "message": detail["message"]}
    if outcome == "accessor":
        return {"kind": "wrong-answer", "what": "an accessor fails", "error": detail["class"],
                "message": detail["message"]}
    if outcome == "refused":
        if detail["wraps"] and not service_refusal(case, detail["wraps"]):
            return {"kind": "catch-all", "error": detail["wraps"][0], "message": detail["wraps"][1]}
        if check == "valid":
            return {"kind": "wrong-answer", "what": "a valid reply is refused", "error": detail["class"],
                    "message": detail["message"]}
        if check == "same" or (check == "same-or-refuse" and detail["class"] != "ProviderInternalError"):
            return {"kind": "wrong-answer", "what": "an unknown member makes the reply refused",
                    "error": detail["class"], "message": detail["message"]}
        return None
    if reader in EM:
        vectors = detail["vectors"]
        texts = EM[reader]
        fine = (numbers(vectors) if isinstance(texts, str)
                else isinstance(vectors, list) and len(vectors) == len(texts) and all(map(numbers, vectors)))
        if not fine:
            return {"kind": "wrong-answer", "what": "vectors that are not numbers, or not one per input",
                    "message": repr(vectors)[:200]}
    expect = case.get("expect")
    if check == "valid" and not same_answer(detail, expect, expect.keys()):
        return {"kind": "wrong-answer", "what": "a valid reply reads wrong", "message": json.dumps(detail)[:300]}
    if check in ("same", "same-or-refuse", "aligned"):
        keys = ("vectors",) if reader in EM else ("text", "tool_calls", "finish", "usage")
        baseline = expect if check == "aligned" else await baseline_of(servers, case)
        if not same_answer(detail, baseline, keys):
            return {"kind": "wrong-answer",
                    "what": "misaligned vectors" if check == "aligned" else "an unknown member changes the answer",
                    "message": json.dumps(detail)[:300]}
    if check == "required":
        return {"kind": "wrong-answer", "what": f"a reply without `{REQUIRED[reader]}` passes",
                "message": json.dumps(detail)[:200]}
    if check == "consistent":
        readings = {}
        for delivery in (["whole", "bytes"] if case["call"] == "unary" else ["events", "bytes"]):
            got = await call(servers, dict(case, delivery=delivery))
            readings[delivery] = [got[0], got[1].get("class") if got[0] != "ok" else
                                  {k: got[1].get(k) for k in ("text", "tool_calls", "vectors")}]
        if len({json.dumps(r, sort_keys=True) for r in readings.values()}) > 1:
            return {"kind": "wrong-answer", "what": "the readings differ", "message": json.dumps(readings)[:300]}
    return None


_BASELINES: dict = {}


async def baseline_of(servers: Servers, case: dict) -> dict:
    """The answer of the built reply a case was made from (read once per reader and call)."""
    key = (case["reader"], case["call"])
    if key not in _BASELINES:
        seed = next(s for s in built_seeds() if (s.reader, s.call) == key)
        parts, content_type = wire(seed, seed.body, seed.events)
        got = await call(servers, dict(case, parts=encode_parts(parts), type=content_type, delivery="whole"
                                       if seed.call == "unary" else "events"))
        _BASELINES[key] = got[1] if got[0] == "ok" else {}
    return _BASELINES[key]


async def work(batch: Path | None) -> None:
    """Runs the cases of `batch`, or of the file named on the first line of standard input
    (a spare worker starts its servers before it is given its batch)."""
    servers = await Servers().start()
    if batch is None:
        line = await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        if not line.strip():
            await servers.stop()
            return
        batch = Path(line.strip())
    cases = json.loads(batch.read_text())
    try:
        for i, case in enumerate(cases):
            print(f"start {i}", flush=True)
            finding = await judge(servers, case)
            print(f"done {i} " + json.dumps(finding), flush=True)
    finally:
        await servers.stop()


# ---- the watcher: batches in child processes -----------------------------------------------

def rss_mb(pid: int) -> float:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def run_batch(cases: list[dict], env=None) -> list[dict | None]:
    """The finding of each case (None: it holds), each batch in a child watched for death,
    hangs and memory; after a case that kills or stalls it, a new child takes the rest."""
    results: list = [None] * len(cases)
    at = 0
    spare = None
    with tempfile.TemporaryDirectory() as tmp:
        while at < len(cases):
            batch = Path(tmp) / f"batch-{at}.json"
            batch.write_text(json.dumps(cases[at:]))
            child = spare or spawn(env)
            spare = spawn(env)  # warm, for the rest after a crash
            child.stdin.write(f"{batch}\n".encode())
            child.stdin.close()
            os.set_blocking(child.stdout.fileno(), False)
            buf, running, started, peak = b"", None, time.monotonic(), 0.0
            stderr_tail = b""
            reason = None
            while True:
                ready, _, _ = select.select([child.stdout, child.stderr], [], [], 0.2)
                if child.stderr in ready:
                    stderr_tail = (stderr_tail + (os.read(child.stderr.fileno(), 65536) or b""))[-4000:]
                if child.stdout in ready:
                    chunk = child.stdout.read() or b""
                    if not chunk and child.poll() is not None:
                        break
                    buf += chunk
                    while b"\n" in buf:
                        line, buf = buf.split(b"\n", 1)
                        word, _, rest = line.decode(errors="replace").partition(" ")
                        if word == "start":
                            running, started = int(rest), time.monotonic()
                        elif word == "done":
                            n, _, finding = rest.partition(" ")
                            results[at + int(n)] = json.loads(finding)
                            running = None
                peak = max(peak, rss_mb(child.pid))
                if peak > RSS_LIMIT_MB:
                    reason = {"kind": "memory", "what": f"the process passed {RSS_LIMIT_MB} MB"}
                elif running is not None and time.monotonic() - started > CASE_SECONDS:
                    reason = {"kind": "hang", "what": f"no answer in {CASE_SECONDS} s"}
                if reason:
                    child.kill()
                    break
                if child.poll() is not None and child.stdout not in ready:
                    break
            child.wait()
            if running is None and reason is None and child.returncode == 0:
                break
            if running is None:  # died between cases: the rest again
                if child.returncode != 0 and reason is None:
                    sys.exit("the worker failed outside a case:\n" + stderr_tail.decode(errors="replace"))
                continue
            if reason is None:
                reason = {"kind": "crash", "what": f"the process ended with {child.returncode}",
                          "message": stderr_tail.decode(errors="replace")[-1500:]}
            results[at + running] = reason
            at += running + 1
        if spare is not None:
            spare.stdin.close()
            spare.wait()
    return results


def spawn(env) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "worker", "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


MUTATION_KINDS = ("drop", "retype", "duplicate", "nest", "number", "invalid UTF-8", "lone surrogate",
                  "unknown member beyond", "unknown member", "kept", "nothing", "bit flipped", "bytes", "cut",
                  "whole reply cut", "dropped", "repeated", "swapped", "ends after", "sent again", "none")


def signature(case: dict, finding: dict) -> str:
    """What tells findings apart: the kind, the reader and call, the error (or what went
    wrong) and the kinds of the mutations."""
    kinds = []
    for mutation in case["mutation"].split("; "):
        kinds.append(next((k for k in MUTATION_KINDS if k in mutation), mutation))
    return " | ".join([finding["kind"], case["reader"], case["call"], finding.get("error", ""),
                       finding.get("what", ""), " + ".join(sorted(set(kinds)))])


def campaign(seed: int, seconds: float, out: Path, parallel: int, cases_limit: int | None) -> None:
    out.mkdir(parents=True, exist_ok=True)
    (out / "findings").mkdir(exist_ok=True)
    gen = Generator(seed)
    start = time.monotonic()
    counts: dict[str, int] = {}
    errors: dict[str, int] = {}
    distinct: dict[str, dict] = {}
    done = 0
    index = 0
    import concurrent.futures

    def one_batch(first: int, n: int):
        cases = [gen.case(first + k) for k in range(n)]
        return cases, run_batch(cases)

    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        running = set()
        while True:
            while (len(running) < parallel and time.monotonic() - start < seconds
                   and (cases_limit is None or index < cases_limit)):
                n = BATCH if cases_limit is None else min(BATCH, cases_limit - index)
                running.add(pool.submit(one_batch, index, n))
                index += n
            if not running:
                break
            finished, running = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for f in finished:
                cases, results = f.result()
                done += len(cases)
                for case, finding in zip(cases, results):
                    if finding is None:
                        continue
                    counts[finding["kind"]] = counts.get(finding["kind"], 0) + 1
                    if finding["kind"] in ("catch-all", "foreign"):
                        errors[finding["error"]] = errors.get(finding["error"], 0) + 1
                    sig = signature(case, finding)
                    size = len(json.dumps(case))
                    known = distinct.get(sig)
                    if known is None or size < known["size"]:
                        distinct[sig] = {"size": size, "case": case, "finding": finding,
                                         "count": (known or {}).get("count", 0)}
                    distinct[sig]["count"] += 1
            print(f"{done} cases, {sum(counts.values())} findings ({len(distinct)} distinct), "
                  f"{time.monotonic() - start:.0f} s", flush=True)
    for sig, d in distinct.items():
        name = hashlib.sha1(sig.encode()).hexdigest()[:12]
        (out / "findings" / f"{d['finding']['kind']}-{name}.json").write_text(json.dumps(
            dict(d["case"], finding=d["finding"], signature=sig, count=d["count"]), indent=1) + "\n")
    lines = [f"reply readers: seed {seed}, {round(time.monotonic() - start)} s, {done} cases, "
             f"{sum(counts.values())} findings, {len(distinct)} distinct",
             "| kind | cases | distinct |", "|---|---:|---:|"]
    for kind in ("crash", "hang", "memory", "catch-all", "foreign", "wrong-answer"):
        lines.append(f"| {kind} | {counts.get(kind, 0)} | "
                     f"{sum(1 for d in distinct.values() if d['finding']['kind'] == kind)} |")
    if errors:
        lines.append("built-in errors under the catch-all or raised bare: "
                     + ", ".join(f"{k} {v}" for k, v in sorted(errors.items(), key=lambda kv: -kv[1])))
    lines.append("")
    lines += [f"- {d['count']} x {sig}" for sig, d in sorted(distinct.items(), key=lambda kv: -kv[1]["count"])]
    text = "\n".join(lines) + "\n"
    (out / "campaign.txt").write_text(text)
    with (out.parent / "campaign.txt").open("a") as figures:  # beside the harnesses' figures
        figures.write(text)
    print(text)
    if distinct:
        sys.exit(f"the campaign found replies that break a reader: see {out / 'findings'}")


def valid_cases() -> list[dict]:
    """Each built reply of each reader in each of its readings, unmutated."""
    out = []
    for seed in built_seeds():
        parts, content_type = wire(seed, seed.body, seed.events)
        for delivery in ("whole", "bytes") if seed.call == "unary" else ("events", "bytes"):
            out.append({"reader": seed.reader, "call": seed.call, "delivery": delivery, "status": 200,
                        "type": content_type, "parts": encode_parts(parts), "check": "valid", "expect": seed.expect,
                        "origin": "built", "mutation": "none", "case": "built"})
    return out


def keep(findings: Path, limit: int) -> None:
    """Writes the committed corpus: every built reply in every reading, and of a campaign's
    findings the smallest input of each kind, reader, call and error (up to `limit` bytes
    each; no hang). A finding's case keeps its check: the replay holds it to the invariants, and
    `found` says what it found when it was kept."""
    chosen: dict = {}
    for f in sorted(findings.glob("*.json")):
        d = json.loads(f.read_text())
        finding = d.pop("finding")
        d.pop("signature", None)
        d.pop("count", None)
        size = len(json.dumps(d))
        # A case past the call's time limit costs that limit on each replay, and one seen
        # only after other cases on the same connection holds alone: neither is kept.
        if size > limit or finding["kind"] in ("hang", "memory"):
            continue
        key = (finding["kind"], d["reader"], d["call"], finding.get("error", ""), finding.get("what", ""))
        if key not in chosen or size < chosen[key][0]:
            found = {k: v for k, v in finding.items() if k in ("kind", "error", "what")}
            found["message"] = finding.get("message", "")[:200]
            chosen[key] = (size, dict(d, found=found))
    CORPUS.mkdir(exist_ok=True)
    for old in CORPUS.glob("*.json"):
        old.unlink()
    cases = valid_cases() + [case for _, case in sorted(chosen.values(), key=lambda sc: json.dumps(sc[1]))]
    for case in cases:
        text = json.dumps(case, indent=1, ensure_ascii=False) + "\n"
        name = f"{case['reader']}-{case['call']}-{hashlib.sha1(text.encode()).hexdigest()[:10]}.json"
        (CORPUS / name).write_text(text)
    print(f"{len(cases)} cases in {CORPUS}")


def corpus_cases(targets: list[Path]) -> list[tuple[str, dict]]:
    files = []
    for t in targets or [CORPUS]:
        files += sorted(t.glob("*.json")) if t.is_dir() else [t]
    return [(f.name, json.loads(f.read_text())) for f in files]


def replay(targets: list[Path]) -> None:
    cases = corpus_cases(targets)
    results = run_batch([c for _, c in cases])
    failed = 0
    for (name, _), finding in zip(cases, results):
        if finding is not None:
            failed += 1
            print(f"FAIL {name}: {json.dumps(finding)}")
    print(f"{len(cases)} cases, {failed} failed")
    if failed:
        sys.exit(1)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["campaign", "replay", "worker", "keep"])
    ap.add_argument("targets", nargs="*", type=Path)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--cases", type=int, default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--limit", type=int, default=20_000, help="keep: the largest case kept, in bytes")
    ap.add_argument("--parallel", type=int, default=2)
    ap.add_argument("--out", type=Path, default=HERE.parents[1] / "build" / "fuzz" / "replies")
    a = ap.parse_args()
    if a.command == "worker":
        asyncio.run(work(None if str(a.targets[0]) == "-" else a.targets[0]))
    elif a.command == "replay":
        replay(a.targets)
    elif a.command == "keep":
        keep(a.targets[0] if a.targets else a.out / "findings", a.limit)
    else:
        campaign(a.seed, a.seconds, a.out, a.parallel, a.cases)


if __name__ == "__main__":
    main()
