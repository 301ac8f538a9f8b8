"""The reply-reader fuzzer: provider replies, mutated, served on 127.0.0.1 to every LM reader
(Chat Completions, Responses, Anthropic, Gemini, Bedrock Converse, xAI over gRPC), every
embedding reader and the operations' readers (OpenAI, Anthropic and Google batch jobs and
results, file, store and skill records and listings), unstreamed, streamed event by event
and one byte at a time.

    replies.py campaign --seconds N [--seed S] [--out DIR]   a campaign; findings and figures in DIR
    replies.py replay [FILE|DIR ...]                          cases again (the committed corpus by default)
    replies.py keep [FINDINGS] [--add]                        the committed corpus from a campaign's findings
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
the unmutated reply's or the reply is refused; "retyped" (the retype oracle) a member of a
built reply given a value of another type keeps the answer or is refused naming it
(`ProviderInternalError` for an LM reply, the operation's error for an operation's), unless
the reader passes the member over (`deleted`, the reply without it, reads as the valid one);
"sdk" (the SDK oracle) an operation's reply changed one way reads as the SDK's type reads it
(`sdk`: "same" the valid answer; "refuses" or "lacks" a member the operation reads: refused by
name, or the valid answer where the operation passes the change over).
An operation's refusal is one of the library's errors or the results parser's `ValueError`;
any other error is a finding.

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
import re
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
    """The recorded replies of the LM APIs and Cohere's embed API (tests/fakes/recorded); a
    folder of them missing is an error."""
    from fakes.shared import recorded_dir

    out = []
    for api, folder in RECORDED_DIRS.items():
        for path in sorted(recorded_dir(folder).glob("*")):
            if path.suffix not in (".json", ".txt"):
                continue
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
    cohere = recorded_dir("cohere-embed") / "cohere-embedding.json"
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


# ---- the operations' readers: batch results, file, store and skill records, listings -------

HOST = "http://fuzz.host"  # where a record points back at the server (a results URL): the server's own
CREATED = "2025-01-01T00:00:00Z"


class Op:
    """An operation's reader: `routes` the replies it reads ((method, path, body), in the
    order they are asked for), `target` the one a case changes; `jsonl` the target is a
    JSON Lines file (its body a list of lines); `run(invoker)` the call; `api` the invoker."""

    def __init__(self, api, run, routes, target=0, jsonl=False, generated=None, proto=None, sdk=None, items=None,
                 needs=None):
        self.api, self.run, self.routes, self.target, self.jsonl = api, run, routes, target, jsonl
        self.proto = proto  # xAI: the reply's protobuf message (its JSON form in `routes`), over gRPC
        self.generated = generated  # (seed generator) -> a target body made from the SDK's published type
        # The SDK oracle: `sdk(data)` reads the target's bytes by the SDK's published type (raising
        # where the type refuses them); `items` the member of a listing page holding its records;
        # `needs(reading)` a member the operation reads that the reading lacks (the operation
        # cannot answer without it), or None.
        self.sdk, self.items, self.needs = sdk, items, needs


class _Lazy(dict):
    """Records made from the library when first asked for (the module loads without it)."""

    def __init__(self, make):
        super().__init__()
        self.make = make

    def __getitem__(self, key):
        if not dict.__len__(self):
            self.update(self.make())
        return dict.__getitem__(self, key)


def _stores():
    from ravu_inference.schema import AttachmentStore

    return {p: AttachmentStore(id="vs_1" if p == "openai" else "fileSearchStores/s1", provider=p)
            for p in ("openai", "google")}


STORE_OF = _Lazy(_stores)


def _upload():
    from ravu_inference.schema import Attachment

    return Attachment(data=b"hello world", filename="a.txt", mime_type="text/plain", extension="txt")


def _page(records, **more):
    return dict({"object": "list", "data": records, "first_id": records[0]["id"] if records else None,
                 "last_id": records[-1]["id"] if records else None, "has_more": False}, **more)


def _ops() -> dict[str, Op]:
    from fakes import anthropic, google_genai, openai_responses as responses

    batch = {"id": "batch_1", "object": "batch", "endpoint": "/v1/responses", "input_file_id": "file-in",
             "completion_window": "24h", "status": "completed", "output_file_id": "file-out",
             "error_file_id": None, "created_at": 1700000000, "errors": None, "metadata": None,
             "request_counts": {"total": 1, "completed": 1, "failed": 0}}
    ofile = {"id": "file-1", "object": "file", "bytes": 5, "created_at": 1700000000, "filename": "a.txt",
             "purpose": "assistants", "status": "processed", "expires_at": None, "status_details": None}
    store = {"id": "vs_1", "object": "vector_store", "name": "docs", "created_at": 1700000000,
             "status": "completed", "usage_bytes": 0, "metadata": None, "expires_after": None,
             "expires_at": None, "last_active_at": 1700000000,
             "file_counts": {"in_progress": 0, "completed": 0, "failed": 0, "cancelled": 0, "total": 0}}
    body = responses.minimal_reply(TEXT, created_at=1700000000, model="gpt-test", parallel_tool_calls=True,
                                   tool_choice="auto", tools=[])  # a whole `Response`, as the SDK's type has it
    body["output"][0]["status"] = "completed"
    body["usage"].update(total_tokens=4, input_tokens_details={"cached_tokens": 0, "cache_write_tokens": 0})
    result = {"id": "batch_req_1", "custom_id": "r1", "error": None,
              "response": {"status_code": 200, "request_id": "req_1", "body": body}}
    mbatch = {"id": "msgbatch_1", "type": "message_batch", "processing_status": "ended",
              "request_counts": {"processing": 0, "succeeded": 1, "errored": 0, "canceled": 0, "expired": 0},
              "ended_at": CREATED, "created_at": CREATED, "expires_at": "2025-01-02T00:00:00Z",
              "archived_at": None, "cancel_initiated_at": None,
              "results_url": HOST + "/v1/messages/batches/msgbatch_1/results"}
    aresult = {"custom_id": "r1", "result": {"type": "succeeded", "message": anthropic.minimal_reply(TEXT)}}
    afile = {"id": "file_1", "type": "file", "filename": "a.txt", "mime_type": "text/plain", "size_bytes": 5,
             "created_at": CREATED, "downloadable": True}
    skill = {"id": "skill_1", "type": "skill", "source": "custom", "display_title": "Docs",
             "latest_version": "1759178010641129", "created_at": CREATED, "updated_at": CREATED}
    job = google_genai.batch_operation("batches/b1", "BATCH_STATE_SUCCEEDED",
                                       [{"response": google_genai.reply({"text": TEXT})}])
    gfile = {"name": "files/f1", "displayName": "a.txt", "mimeType": "text/plain", "sizeBytes": "5",
             "createTime": CREATED, "updateTime": CREATED, "expirationTime": CREATED, "uri": "u-f1",
             "state": "ACTIVE", "source": "UPLOADED"}
    gstore = {"name": "fileSearchStores/s1", "displayName": "docs", "createTime": CREATED, "updateTime": CREATED,
              "activeDocumentsCount": "1", "sizeBytes": "5", "embeddingModel": "models/gemini-embedding-001"}

    def models(cls_path):
        """A generator of the target from an SDK's published type, if the SDK has it."""
        module, _, name = cls_path.rpartition(".")

        def make(g):
            import importlib

            return g.model(getattr(importlib.import_module(module), name))
        return make

    def paged(cls_path, key="data", wrap=_page):
        one = models(cls_path)

        def make(g):
            records = [one(g) for _ in range(2)]
            return wrap(records) if key == "data" else {key: records}
        return make

    def listing(records):
        return {"data": records, "has_more": False, "first_id": records[0].get("id") if records else None,
                "last_id": records[-1].get("id") if records else None}

    def strict(cls_path, page=None):
        """Reads bytes by an SDK's type as JSON types go (`page`: the pager class holding it)."""
        def read(data: bytes):
            import importlib

            def load(path):
                module, _, name = path.rpartition(".")
                return getattr(importlib.import_module(module), name)
            cls = load(cls_path)
            return (load(page)[cls] if page else cls).model_validate_json(data, strict=True)
        return read

    def genai(cls_name, convert=None):
        """Reads bytes as google-genai reads a reply: its converter (module.function), then its type."""
        def read(data: bytes):
            import importlib

            from google.genai import types as gt

            obj = json.loads(data)
            if convert:
                module, _, name = convert.rpartition(".")
                obj = getattr(importlib.import_module(module), name)(obj)
            return getattr(gt, cls_name)._from_response(response=obj, kwargs={})
        return read

    def job_needs(job):
        return "name" if job.name is None else "state" if job.state is None else None

    def jobs_need(page):
        return next(filter(None, map(job_needs, page.batch_jobs or [])), None)

    def lines(records):
        """A results file of JSON Lines, where it is not the reply a case changes."""
        return Raw(b"".join(dump(r) + b"\n" for r in records))

    def page2(records, **more):
        """A first page naming a second one (the operations walk every page)."""
        return _page(records, has_more=True, **more)

    vsfile = {"id": "file-1", "object": "vector_store.file", "created_at": 1700000000, "status": "completed",
              "usage_bytes": 5, "vector_store_id": "vs_1", "last_error": None}
    gop = {"name": "fileSearchStores/s1/upload/operations/op1", "done": True,
           "response": {"documentName": "fileSearchStores/s1/documents/d1"}}

    from google.protobuf import json_format
    from google.protobuf.timestamp_pb2 import Timestamp
    from xai_sdk.proto import files_pb2

    created = Timestamp(seconds=1700000000)
    xfile = json_format.MessageToDict(files_pb2.File(id="file-1", filename="a.txt", size=5, created_at=created))
    xlist = json_format.MessageToDict(files_pb2.ListFilesResponse(data=[files_pb2.File(
        id="file-1", filename="a.txt", size=5, created_at=created)]))
    return {
        "xai.file.retrieve": Op("xai", lambda i: i.file.retrieve("file-1"), [("RPC", "RetrieveFile", xfile)],
                                proto="files_pb2.File"),
        "xai.file.list": Op("xai", lambda i: i.file.list(), [("RPC", "ListFiles", xlist)],
                            proto="files_pb2.ListFilesResponse"),
        "openai.batch.status": Op("responses", lambda i: i.batch.status("batch_1"),
                                  [("GET", "/v1/batches/batch_1", batch)], generated=models("openai.types.Batch"),
                                  sdk=strict("openai.types.Batch")),
        "openai.batch.list": Op("responses", lambda i: i.batch.list(), [("GET", "/v1/batches", _page([batch]))],
                                generated=paged("openai.types.Batch"),
                                sdk=strict("openai.types.Batch", "openai.pagination.SyncCursorPage"), items="data"),
        "openai.batch.retrieve": Op("responses", lambda i: i.batch.retrieve("batch_1"),
                                    [("GET", "/v1/batches/batch_1", batch),
                                     ("GET", "/v1/files/file-out/content", [result])], target=1, jsonl=True),
        # the job a retrieval reads first: what names its results
        "openai.batch.retrieve.job": Op("responses", lambda i: i.batch.retrieve("batch_1"),
                                        [("GET", "/v1/batches/batch_1", batch),
                                         ("GET", "/v1/files/file-out/content", lines([result]))],
                                        sdk=strict("openai.types.Batch")),
        "openai.file.list": Op("responses", lambda i: i.file.list(), [("GET", "/v1/files", _page([ofile]))],
                               generated=paged("openai.types.FileObject"),
                               sdk=strict("openai.types.FileObject", "openai.pagination.SyncCursorPage"), items="data"),
        "openai.file.list.pages": Op("responses", lambda i: i.file.list(),
                                     [("GET", "/v1/files", page2([ofile, dict(ofile, id="file-2")])),
                                      ("GET", "/v1/files", _page([dict(ofile, id="file-3")]))],
                                     sdk=strict("openai.types.FileObject", "openai.pagination.SyncCursorPage"),
                                     items="data"),
        "openai.file.retrieve": Op("responses", lambda i: i.file.retrieve("file-1"),
                                   [("GET", "/v1/files/file-1", ofile)], generated=models("openai.types.FileObject"),
                                   sdk=strict("openai.types.FileObject")),
        "openai.data_store.list": Op("responses", lambda i: i.data_store.list(),
                                     [("GET", "/v1/vector_stores", _page([store]))],
                                     generated=paged("openai.types.VectorStore"),
                                     sdk=strict("openai.types.VectorStore", "openai.pagination.SyncCursorPage"),
                                     items="data"),
        "anthropic.batch.status": Op("anthropic", lambda i: i.batch.status("msgbatch_1"),
                                     [("GET", "/v1/messages/batches/msgbatch_1", mbatch)],
                                     generated=models("anthropic.types.messages.MessageBatch"),
                                     sdk=strict("anthropic.types.messages.MessageBatch")),
        "anthropic.batch.list": Op("anthropic", lambda i: i.batch.list(),
                                   [("GET", "/v1/messages/batches", listing([mbatch]))],
                                   generated=paged("anthropic.types.messages.MessageBatch", wrap=listing),
                                   sdk=strict("anthropic.types.messages.MessageBatch", "anthropic.pagination.SyncPage"),
                                   items="data"),
        "anthropic.batch.retrieve": Op("anthropic", lambda i: i.batch.retrieve("msgbatch_1"),
                                       [("GET", "/v1/messages/batches/msgbatch_1", mbatch),
                                        ("GET", "/v1/messages/batches/msgbatch_1/results", [aresult])],
                                       target=1, jsonl=True),
        "anthropic.batch.retrieve.job": Op("anthropic", lambda i: i.batch.retrieve("msgbatch_1"),
                                           [("GET", "/v1/messages/batches/msgbatch_1", mbatch),
                                            ("GET", "/v1/messages/batches/msgbatch_1/results", lines([aresult]))],
                                           sdk=strict("anthropic.types.messages.MessageBatch"),
                                           needs=lambda b: "results_url" if b.processing_status == "ended"
                                           and b.results_url is None else None),
        "anthropic.file.list": Op("anthropic", lambda i: i.file.list(), [("GET", "/v1/files", listing([afile]))],
                                  generated=paged("anthropic.types.beta.BetaFileMetadata", wrap=listing),
                                  sdk=strict("anthropic.types.beta.BetaFileMetadata", "anthropic.pagination.SyncPage"),
                                  items="data"),
        "anthropic.file.list.pages": Op("anthropic", lambda i: i.file.list(),
                                        [("GET", "/v1/files", dict(listing([afile, dict(afile, id="file_2")]),
                                                                   has_more=True)),
                                         ("GET", "/v1/files", listing([dict(afile, id="file_3")]))],
                                        sdk=strict("anthropic.types.beta.BetaFileMetadata",
                                                   "anthropic.pagination.SyncPage"), items="data"),
        "anthropic.file.retrieve": Op("anthropic", lambda i: i.file.retrieve("file_1"),
                                      [("GET", "/v1/files/file_1", afile)],
                                      generated=models("anthropic.types.beta.BetaFileMetadata"),
                                      sdk=strict("anthropic.types.beta.BetaFileMetadata")),
        "anthropic.skill.list": Op("anthropic", lambda i: i.skill.list(),
                                   [("GET", "/v1/skills", {"data": [skill], "has_more": False, "next_page": None})],
                                   sdk=strict("anthropic.types.beta.BetaSkill", "anthropic.pagination.SyncPageCursor"),
                                   items="data"),
        "openai.data_store.add_file": Op("responses", lambda i: i.data_store.add_file(STORE_OF["openai"], _upload()),
                                         [("POST", "/v1/files", ofile),
                                          ("POST", "/v1/vector_stores/vs_1/files", vsfile),
                                          ("GET", "/v1/vector_stores/vs_1/files/file-1", vsfile)], target=1,
                                         sdk=strict("openai.types.vector_stores.VectorStoreFile")),
        "google.data_store.add_file": Op("google", lambda i: i.data_store.add_file(STORE_OF["google"], _upload()),
                                         [("POST", "/upload/v1beta/fileSearchStores/s1:uploadToFileSearchStore", {},
                                           {"x-goog-upload-url": HOST + "/store-session/1"}),
                                          ("POST", "/store-session/1", gop, {"x-goog-upload-status": "final"}),
                                          ("GET", "/v1beta/" + gop["name"], gop)], target=1,
                                         sdk=genai("UploadToFileSearchStoreOperation",
                                                   "google.genai._operations_converters."
                                                   "_UploadToFileSearchStoreOperation_from_mldev"),
                                         needs=lambda o: "name" if not o.done and o.name is None else None),
        "google.batch.status": Op("google", lambda i: i.batch.status("batches/b1"), [("GET", "/v1beta/batches/b1", job)],
                                  sdk=genai("BatchJob", "google.genai.batches._BatchJob_from_mldev"), needs=job_needs),
        "google.batch.retrieve": Op("google", lambda i: i.batch.retrieve("batches/b1"),
                                    [("GET", "/v1beta/batches/b1", job)],
                                    sdk=genai("BatchJob", "google.genai.batches._BatchJob_from_mldev"), needs=job_needs),
        "google.batch.list": Op("google", lambda i: i.batch.list(), [("GET", "/v1beta/batches", {"operations": [job]})],
                                sdk=genai("ListBatchJobsResponse", "google.genai.batches._ListBatchJobsResponse_from_mldev"),
                                items="operations", needs=jobs_need),
        "google.batch.list.pages": Op("google", lambda i: i.batch.list(),
                                      [("GET", "/v1beta/batches", {"operations": [job], "nextPageToken": "p2"}),
                                       ("GET", "/v1beta/batches", {"operations": [dict(job, name="batches/b2")]})],
                                      sdk=genai("ListBatchJobsResponse",
                                                "google.genai.batches._ListBatchJobsResponse_from_mldev"),
                                      items="operations", needs=jobs_need),
        "google.file.list": Op("google", lambda i: i.file.list(), [("GET", "/v1beta/files", {"files": [gfile]})],
                               generated=paged("google.genai.types.File", key="files"),
                               sdk=genai("ListFilesResponse", "google.genai.files._ListFilesResponse_from_mldev"),
                               items="files"),
        "google.file.retrieve": Op("google", lambda i: i.file.retrieve("files/f1"),
                                   [("GET", "/v1beta/files/f1", gfile)], generated=models("google.genai.types.File"),
                                   sdk=genai("File")),
        "google.data_store.list": Op("google", lambda i: i.data_store.list(),
                                     [("GET", "/v1beta/fileSearchStores", {"fileSearchStores": [gstore]})],
                                     generated=paged("google.genai.types.FileSearchStore", key="fileSearchStores"),
                                     sdk=genai("ListFileSearchStoresResponse",
                                               "google.genai.file_search_stores._ListFileSearchStoresResponse_from_mldev"),
                                     items="fileSearchStores"),
    }


OPS = _ops()


def op_seeds(seed: int, n: int) -> list[Seed]:
    """Each operation's reader over its built reply, and over replies generated from the
    SDKs' published types (the target's type, or a listing of it)."""
    from fakes.reply_types import Models

    out = [Seed(name, "unary", "built", body=op.routes[op.target][2]) for name, op in OPS.items()]
    for name, op in OPS.items():
        if op.generated is None:
            continue
        for i in range(n):
            try:
                body = op.generated(Models(seed * 1000 + i, max_depth=4))
            except (ImportError, AttributeError):  # an SDK without the type: the built reply alone
                break
            out.append(Seed(name, "unary", f"generated {name} {i}", body=body))
    return out


def plain(value):
    """An operation's answer as JSON: records by their dump, outputs by their summary."""
    import datetime
    import enum

    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, enum.Enum):
        return plain(value.value)
    if isinstance(value, (datetime.datetime, datetime.date)):
        return {"datetime": value.isoformat()}
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, "token_usage") and hasattr(value, "tool_calls"):
        return summary("responses", value)
    if hasattr(value, "model_dump"):
        return plain(value.model_dump())
    return repr(value)


def op_refusal(error: BaseException) -> bool:
    """An operation's refusal: one of the library's errors, the provider's status error, or
    the results parser's own `ValueError` (a results file that is not JSON Lines fails the
    whole retrieval); never a built-in error or pydantic's."""
    from ravu_inference import exceptions

    library = tuple(v for v in vars(exceptions).values() if isinstance(v, type) and issubclass(v, Exception))
    if type(error).__name__ in ("ValidationError", "UnusableReplyError"):  # neither is an operation's error
        return False
    if isinstance(error, library) and type(error).__module__.startswith("ravu"):
        return True
    if provider_answer(error):
        return True
    return type(error) in (ValueError,) or type(error).__name__ == "JSONDecodeError"


def provider_answer(error: BaseException) -> bool:
    """The provider's own status error, answering a request that a changed text named (another
    id, another URL): it reaches the caller unchanged, as from every other request."""
    return type(error).__module__.startswith("ravu_inference._providers") and isinstance(
        getattr(error, "status_code", None), int)


def error_text(error: BaseException) -> str:
    """An error's message with its causes', as a caller reads them."""
    seen, out = set(), []
    while error is not None and id(error) not in seen:
        seen.add(id(error))
        out.append(str(getattr(error, "message", None) or error))
        error = error.__cause__ or error.__context__
    return " <- ".join(out)


# ---- cases --------------------------------------------------------------------------------------

def wire(seed: Seed, body=None, events=None) -> tuple[list[bytes], str]:
    """The writes of a reply and its content type."""
    reader = seed.reader
    if reader in OPS:
        if OPS[reader].proto:
            return [grpc_message(body, OPS[reader].proto)], "application/grpc"
        if OPS[reader].jsonl and isinstance(body, list):  # the results file: a line per item
            return [b"".join(dump(line) + b"\n" for line in body)], "application/binary"
        return [dump(body)], "application/json"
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
    from xai_sdk.proto import chat_pb2, files_pb2

    module, _, name = cls.rpartition(".")
    message = getattr({"files_pb2": files_pb2}.get(module, chat_pb2), name)()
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


# ---- the retype oracle: a member the reader uses, given another type ---------------------------

RETYPED_SHARE = 0.3  # of a campaign's cases
# xAI's protobuf replies are out of it: a field of another wire type reads as absent, as protobuf reads it.
RETYPED_READERS = ("chat", "responses", "anthropic", "google", "bedrock") + tuple(
    name for name, op in OPS.items() if op.proto is None)
RETYPES = [5, 1.5, "abc", "", [], {}, True, ["abc"], {"a": 1}]


def json_kind(value) -> str:
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    return type(value).__name__


def same_int64(value, other) -> bool:
    """Whether `other` is a whole number standing for `value`, an int64 sent as its decimal
    text (protobuf's JSON form, Google's): the service may send either, so it is no retype."""
    return isinstance(value, str) and value.lstrip("-").isdigit() and type(other) is int


def member_form(path) -> str:
    """A member's path in one form whatever the item: `choices[].message.content`."""
    out = ""
    for p in path:
        out += "[]" if isinstance(p, int) else ("." if out else "") + str(p)
    return out or "(root)"


def retyped_case(rng: random.Random, seed: Seed) -> dict | None:
    """A built reply with one member the reader may use given a value of another type (not
    null, which a published type may allow), with the reply that lacks the member beside it:
    the replay reads that one only when the answer changed, to tell a member the reader uses
    (its absence changes the answer) from one it passes over."""
    events = seed.events
    k = rng.randrange(len(events)) if seed.call == "stream" else None
    tree = seed.body if k is None else events[k][1]
    if isinstance(tree, (Raw, Pairs)):
        return None
    members = [(p, v) for p, v in paths(tree) if p and not FREE_FORM.intersection(map(str, p[:-1]))]
    if not members:
        return None
    path, value = rng.choice(members)
    new = rng.choice([o for o in RETYPES if json_kind(o) != json_kind(value) and not same_int64(value, o)])
    retyped = put(copy.deepcopy(tree), path, copy.deepcopy(new))
    deleted = copy.deepcopy(tree)
    del get(deleted, path[:-1])[path[-1]]

    def reply(changed):
        if k is None:
            return wire(seed, changed, None)
        return wire(seed, None, events[:k] + [(events[k][0], changed)] + events[k + 1:])

    parts, content_type = reply(retyped)
    gone, _ = reply(deleted)
    where = member_form(path)
    if k is not None:
        name = events[k][0] or (tree.get("type") if isinstance(tree, dict) else None) or "chunk"
        where = f"{name}: {where}"
    return {"reader": seed.reader, "call": seed.call, "delivery": "whole" if seed.call == "unary" else "events",
            "status": 200, "type": content_type, "parts": encode_parts(parts), "deleted": encode_parts(gone),
            "check": "retyped", "expect": None, "member": where,
            "named": next((str(p) for p in reversed(path) if isinstance(p, str)), where),
            "origin": seed.origin,
            "mutation": f"retype {'event ' + str(k) + ': ' if k is not None else ''}{name_of(path)} to {json.dumps(new)}"}


# ---- the SDK oracle: an operation's reply changed, read beside the SDK's published type -----------

SDK_SHARE = 0.15  # of a campaign's cases
SDK_READERS = tuple(name for name, op in OPS.items() if op.sdk is not None)
SHAPES = [[], "abc", 5, None, True, {}]  # another top-level shape (and the body inside a list)
CURSORS = ("has_more", "first_id", "last_id", "next_page", "nextPageToken")


def sdk_reading(op: Op, data: bytes):
    """What the SDK's type reads from `data`: ("refuses", None), or ("reads", its dump), or
    ("lacks", the member the operation reads that the reading has not)."""
    try:
        reading = op.sdk(data)
    except Exception:  # noqa: BLE001 - the SDK's type refuses the reply, whatever its way
        return "refuses", None
    lacking = op.needs(reading) if op.needs else None
    if lacking:
        return "lacks", lacking
    return "reads", json.dumps(reading.model_dump(mode="json"), sort_keys=True, default=str)


def required_members(op: Op, record: dict) -> list[str]:
    """The members of a record that the SDK's type requires (those the record holds)."""
    try:
        reading = op.sdk(dump(op.routes[op.target][2]))
    except Exception:  # noqa: BLE001
        return []
    model = type(reading)
    if op.items:  # a page: its records' type
        items = getattr(reading, "data", None) or []
        model = type(items[0]) if items else None
    if model is None:
        return []
    out = []
    for name, field in model.model_fields.items():
        key = field.alias or name
        if field.is_required() and key in record:
            out.append(key)
    return out


def sdk_case(rng: random.Random, seed: Seed) -> dict | None:
    """An operation's built reply changed one way (another top-level shape, a page without its
    records, a cursor or `has_more` of another type, a required member deleted, a member
    deleted, retyped or the body cut), with what the SDK's type reads from it: the answer must
    be the valid one where the SDK reads the reply as the valid one, and the reply refused by
    name where the SDK's type refuses it or lacks a member the operation reads."""
    op = OPS[seed.reader]
    body = copy.deepcopy(seed.body)
    page = isinstance(body, dict) and op.items in body
    record = (body[op.items][0] if page and body[op.items] else None) if op.items else body
    kinds = ["shape", "required", "drop", "retype", "cut"] + (["no-data", "cursor", "cursor"] if page else [])
    kind = rng.choice(kinds)
    changed, member, named = body, "(root)", "(root)"
    if kind == "required":
        required = required_members(op, record) if isinstance(record, dict) else []
        if not required:
            kind = "drop"
        else:
            key = rng.choice(required)
            del record[key]
            member, named = (f"{op.items}[].{key}" if page else key), key
    if kind in ("drop", "retype"):
        members = [(p, v) for p, v in paths(body) if p and not FREE_FORM.intersection(map(str, p[:-1]))]
        if not members:
            return None
        path, value = rng.choice(members)
        if kind == "drop":
            del get(body, path[:-1])[path[-1]]
        else:
            put(body, path, copy.deepcopy(rng.choice([o for o in RETYPES if json_kind(o) != json_kind(value)])))
        member = member_form(path)
        named = next((str(p) for p in reversed(path) if isinstance(p, str)), member)
    if kind == "shape":
        changed = copy.deepcopy(rng.choice(SHAPES + [[body]]))
    elif kind == "no-data":
        del body[op.items]
        member = named = op.items
    elif kind == "cursor":
        key = rng.choice([c for c in CURSORS if c in body] or ["nextPageToken" if op.api == "google" else "has_more"])
        value = body.get(key)
        body[key] = copy.deepcopy(rng.choice([o for o in RETYPES if json_kind(o) != json_kind(value)]))
        member = named = key
    parts, content_type = wire(seed, changed)
    data = b"".join(parts)
    if kind == "cut":
        at = rng.randrange(1, max(2, len(data)))
        parts, data = [data[:at]], data[:at]
        member = named = "(body)"
    verdict, detail = sdk_reading(op, data)
    if verdict == "reads":
        verdict = "same" if detail == sdk_reading(op, b"".join(wire(seed, seed.body)[0]))[1] else "differs"
    return {"reader": seed.reader, "call": "unary", "delivery": "whole", "status": 200, "type": content_type,
            "parts": encode_parts(parts), "check": "sdk", "sdk": verdict, "expect": None, "member": member,
            "named": named, "origin": seed.origin, "mutation": f"{kind} {member}"}


class Generator:
    """The cases of one campaign seed; case i is the same whatever the batches."""

    def __init__(self, seed: int):
        self.seed = seed
        self.seeds = built_seeds() + recorded_seeds() + generated_seeds(seed, 6) + op_seeds(seed, 3)

    def case(self, index: int) -> dict:
        rng = random.Random(f"{self.seed}:{index}")
        built = [s for s in self.seeds if s.origin == "built"]
        if rng.random() < SDK_SHARE:
            sdk = sdk_case(rng, rng.choice([s for s in built if s.reader in SDK_READERS]))
            if sdk is not None:
                return dict(sdk, case=f"{self.seed}:{index}")
        if rng.random() < RETYPED_SHARE:
            ops = rng.random() < 0.4  # the operations' readers, else the LM readers whole and streamed
            retyped = retyped_case(rng, rng.choice([s for s in built if s.reader in RETYPED_READERS
                                                    and (s.reader in OPS) == ops]))
            if retyped is not None:
                return dict(retyped, case=f"{self.seed}:{index}")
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
        if role in ("neutral", "huge-extra") and seed.origin == "built" and seed.reader not in OPS:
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

            if reader in OPS:
                return self.invoker(OPS[reader].api)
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
        if reader == "xai" or reader in OPS and OPS[reader].proto:
            return  # the gRPC script answers with the current case
        if reader in OPS:
            op = OPS[reader]
            for i, (method, path, body, *more) in enumerate(op.routes):
                if i == op.target:
                    chunks, kind = blocks, case["type"]
                else:
                    chunks, kind = [dump(body)], "application/json"
                chunks = [c.replace(HOST.encode(), self.http.url.encode()) for c in chunks]
                headers = {k: v.replace(HOST, self.http.url) for k, v in (more[0] if more else {}).items()}
                self.http.route(method, path, status=case["status"] if i == op.target else 200, chunks=chunks,
                                headers=dict(headers, **{"Content-Type": kind}), schema=None)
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
    if reader in OPS:
        return await call_op(servers, case)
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


async def call_op(servers: Servers, case: dict):
    """`call` for an operation's reader: "ok" with the answer as JSON, "refused" with the
    error's class and message (its causes' too), "foreign" with an error that is not the
    operation's."""
    try:
        out = await OPS[case["reader"]].run(servers.invoker(case["reader"]))
    except BaseException as e:  # noqa: BLE001 - what the fuzzer looks for
        if isinstance(e, (KeyboardInterrupt, SystemExit)):
            raise
        detail = {"class": type(e).__name__, "message": error_text(e)[:600], "wraps": None,
                  "provider": provider_answer(e)}
        return ("refused" if op_refusal(e) else "foreign"), detail
    try:
        return "ok", {"answer": plain(out)}
    except Exception as e:  # noqa: BLE001
        return "accessor", {"class": type(e).__name__, "message": str(e)[:300]}


def answer_keys(reader: str):
    return ("vectors",) if reader in EM else ("answer",) if reader in OPS else ("text", "tool_calls", "finish", "usage")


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
        if check == "retyped":
            return await retyped_finding(servers, case, outcome, detail)
        if check == "sdk":
            return await sdk_finding(servers, case, outcome, detail)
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
    if check == "retyped":
        return await retyped_finding(servers, case, outcome, detail)
    if check == "sdk":
        return await sdk_finding(servers, case, outcome, detail)
    expect = case.get("expect")
    if check == "valid" and not same_answer(detail, expect, expect.keys()):
        return {"kind": "wrong-answer", "what": "a valid reply reads wrong", "message": json.dumps(detail)[:300]}
    if check in ("same", "same-or-refuse", "aligned"):
        keys = answer_keys(reader)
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
                                  {k: got[1].get(k) for k in ("text", "tool_calls", "vectors", "answer")}]
        if len({json.dumps(r, sort_keys=True) for r in readings.values()}) > 1:
            return {"kind": "wrong-answer", "what": "the readings differ", "message": json.dumps(readings)[:300]}
    return None


def names(message: str, member: str) -> bool:
    """Whether a refusal names the member: a path in backquotes that ends with it (items'
    indices aside)."""
    import re

    for span in re.findall(r"`([^`]*)`", message):
        last = re.sub(r"\[[^\]]*\]", "", span).rstrip(".").split(".")[-1]
        if last == member:
            return True
    return False


def refused_per_request(case: dict, detail: dict, baseline: dict) -> bool:
    """Whether a results file's reading refused the requests a retyped member spoiled one by
    one, as its reader does for a body its reply type refuses: each changed request's
    output is a `response_parse_error`, the others as they were."""
    if not case["reader"].endswith(".batch.retrieve"):
        return False
    got, want = detail.get("answer"), baseline.get("answer")
    if not isinstance(got, dict) or not isinstance(want, dict) or got.keys() != want.keys():
        return False
    changed = [k for k in got if got[k] != want[k]]
    return bool(changed) and all(
        isinstance(got[k].get("finish"), dict) and isinstance(got[k]["finish"].get("error"), dict)
        and got[k]["finish"]["error"].get("type") == "response_parse_error" for k in changed)


async def retyped_finding(servers: Servers, case: dict, outcome: str, detail: dict) -> dict | None:
    """A retyped member keeps the answer, or is refused by name (ProviderInternalError for
    an LM reply, the operation's error for an operation's): else, when the reply without the
    member reads otherwise than the valid one (the reader uses it), a finding."""
    baseline = await baseline_of(servers, case)
    keys = answer_keys(case["reader"])
    if outcome == "ok" and (same_answer(detail, baseline, keys) or refused_per_request(case, detail, baseline)):
        return None
    # A results line that is no object: the refusal names the line.
    if outcome == "refused" and case["member"] == "[]" and "where an object belongs" in detail["message"]:
        return None
    if outcome == "refused" and names(detail["message"], case["named"]) and (case["reader"] in OPS or detail["class"] == "ProviderInternalError"):
        return None
    gone = await call(servers, dict(case, parts=case["deleted"]))
    if gone[0] == "ok" and same_answer(gone[1], baseline, keys):
        return None  # a member the reader passes over
    if outcome == "ok":
        lost = [k for k in keys if not same_answer(detail, baseline, (k,))]
        return {"kind": "wrong-answer", "what": "a retyped member changes the answer", "member": case["member"],
                "lost": lost, "message": json.dumps({k: detail.get(k) for k in lost})[:300]}
    return {"kind": "wrong-answer", "what": "a retyped member refused without its name", "member": case["member"],
            "error": detail["class"], "message": detail["message"][:300]}


def refused_by_name(case: dict, message: str) -> bool:
    """Whether an operation's refusal names what changed: the member (its path in backquotes),
    a reply that is no object, or a body that is no JSON."""
    if case["named"] == "(root)":
        return "where an object belongs" in message or "holds no `" in message or "holds " in message
    if case["named"] == "(body)":
        return "JSON" in message
    # the member, or a path through it (an object deleted names the member it held that was read)
    return names(message, case["named"]) or any(
        case["named"] in re.sub(r"\[[^\]]*\]", "", span).split(".") for span in re.findall(r"`([^`]*)`", message))


async def sdk_finding(servers: Servers, case: dict, outcome: str, detail: dict) -> dict | None:
    """The SDK oracle: where the SDK's type reads the changed reply as it reads the valid one,
    the answer is the valid one's; where it refuses the reply, or lacks a member the operation
    reads, the reply is refused by name, or the answer is the valid one's (the operation passes
    the member over). A refusal by name is always the operation's to make."""
    if outcome == "refused":
        # A reply the SDK reads as another valid one names another request, which the
        # provider may refuse.
        if refused_by_name(case, detail["message"]) or (case["sdk"] == "differs" and detail.get("provider")):
            return None
        return {"kind": "wrong-answer", "what": "a changed reply refused without its name", "member": case["member"],
                "error": detail["class"], "message": detail["message"][:300]}
    if case["sdk"] == "differs":
        return None
    baseline = await baseline_of(servers, case)
    if same_answer(detail, baseline, ("answer",)):
        return None
    what = {"same": "the SDK reads the changed reply as the valid one, the operation otherwise",
            "refuses": "a reply the SDK's type refuses reads as another answer",
            "lacks": "a reply without a member the operation reads reads as another answer"}[case["sdk"]]
    return {"kind": "wrong-answer", "what": what, "member": case["member"], "lost": ["answer"],
            "message": json.dumps(detail.get("answer"), default=str)[:300]}


_BASELINES: dict = {}


def built_seed(reader: str, call: str) -> Seed:
    return next(s for s in built_seeds() + [s for s in op_seeds(0, 0)] if (s.reader, s.call) == (reader, call))


async def baseline_of(servers: Servers, case: dict) -> dict:
    """The answer of the built reply a case was made from (read once per reader and call)."""
    key = (case["reader"], case["call"])
    if key not in _BASELINES:
        seed = built_seed(*key)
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
    if case.get("check") == "sdk":  # the SDK oracle's: one per change and member path
        return " | ".join([finding["kind"], case["reader"], finding.get("error", ""), finding.get("what", ""),
                           case["mutation"]])
    if case.get("check") == "retyped":  # the retype oracle's: one per member path
        return " | ".join([finding["kind"], case["reader"], case["call"], finding.get("error", ""),
                           finding.get("what", ""), "retype " + case["member"]])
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
    retyped = {"cases": 0, "findings": 0}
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
                    if case["check"] == "retyped":
                        retyped["cases"] += 1
                        retyped["findings"] += finding is not None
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
    members: dict[str, set] = {}
    for d in distinct.values():
        if d["case"]["check"] == "retyped" and d["finding"]["kind"] == "wrong-answer":
            members.setdefault(f"{d['case']['reader']} {d['case']['call']}", set()).add(d["case"]["member"])
    lines.append(f"retyped members: {retyped['cases']} cases, {retyped['findings']} findings, "
                 f"{sum(map(len, members.values()))} distinct member paths that change the answer or are refused "
                 f"without their name" + (": " + ", ".join(f"{k} {len(v)}" for k, v in sorted(members.items()))
                                          if members else ""))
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


def keep(findings: Path, limit: int, add: bool = False) -> None:
    """Writes the committed corpus: every built reply in every reading, and of a campaign's
    findings the smallest input of each kind, reader, call and error (of the retype oracle's,
    each member path; up to `limit` bytes each; no hang). A finding's case keeps its check:
    the replay holds it to the invariants, and `found` says what it found when it was kept.
    With `add`, the corpus's cases stay and only the findings that now hold are added (the
    others, still open, are listed)."""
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
        key = (finding["kind"], d["reader"], d["call"], finding.get("error", ""), finding.get("what", ""),
               d.get("member", ""))  # the retype oracle's: one per member path
        if key not in chosen or size < chosen[key][0]:
            found = {k: v for k, v in finding.items() if k in ("kind", "error", "what")}
            found["message"] = finding.get("message", "")[:200]
            chosen[key] = (size, dict(d, found=found))
    CORPUS.mkdir(exist_ok=True)
    kept = [case for _, case in sorted(chosen.values(), key=lambda sc: json.dumps(sc[1]))]
    if add:
        results = run_batch(kept)
        for case, finding in zip(kept, results):
            if finding is not None:
                print(f"still open, not kept: {signature(case, finding)}")
        kept = [case for case, finding in zip(kept, results) if finding is None]
    else:
        for old in CORPUS.glob("*.json"):
            old.unlink()
    cases = valid_cases() + kept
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
    global SDK_SHARE
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["campaign", "replay", "worker", "keep"])
    ap.add_argument("targets", nargs="*", type=Path)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--cases", type=int, default=None)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--limit", type=int, default=20_000, help="keep: the largest case kept, in bytes")
    ap.add_argument("--add", action="store_true", help="keep: add the findings that now hold to the corpus")
    ap.add_argument("--parallel", type=int, default=2)
    ap.add_argument("--sdk-share", type=float, default=SDK_SHARE,
                    help="campaign: the share of cases that change an operation's reply for the SDK oracle")
    ap.add_argument("--out", type=Path, default=HERE.parents[1] / "build" / "fuzz" / "replies")
    a = ap.parse_args()
    if a.command == "worker":
        asyncio.run(work(None if str(a.targets[0]) == "-" else a.targets[0]))
    elif a.command == "replay":
        replay(a.targets)
    elif a.command == "keep":
        keep(a.targets[0] if a.targets else a.out / "findings", a.limit, a.add)
    else:
        SDK_SHARE = a.sdk_share
        campaign(a.seed, a.seconds, a.out, a.parallel, a.cases)


if __name__ == "__main__":
    main()
