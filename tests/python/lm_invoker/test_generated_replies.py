"""Replies generated from the providers' own reply types (fakes.reply_types), served on
loopback to our invokers and to the provider's SDK, which is the oracle: both read the same
bytes, and our output must hold what the SDK reads (text in order, tool calls, thinking,
usage, finish details). Where the invoker reads a reply differently from the SDK by design
(several choices or candidates add to one output, Gemini counts usage only with a finish
reason, Bedrock reads no reasoning), the SDK's reading is projected the same way."""

from __future__ import annotations

import base64
import functools
import json

import pytest
from fakes import anthropic as fake_anthropic
from fakes import google_genai as fake_google
from fakes import openai_chat_completions as fake_chat
from fakes import openai_responses as fake_responses
from fakes.bedrock import KEY_ID, SECRET, event_frame
from fakes.reply_types import OMIT, PNG_B64, UNKNOWN_TYPE, Models, Shapes, bedrock_model

from ravu_core import EventEmitter
from ravu_core.schema import Tool
from ravu_inference.lm_invoker import (AnthropicLMInvoker, BedrockLMInvoker, GoogleLMInvoker, OpenAILMInvoker,
                                       OpenAIChatCompletionsLMInvoker)
from ravu_inference.schema import TokenUsage

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")
genai = pytest.importorskip("google.genai")

SEEDS = range(10)
NAMES = ("weather", "search")
TOOLS = [Tool(name=n, description="d", input_schema={"type": "object", "properties": {
    "city": {"type": "string"}, "n": {"type": "integer"}}}) for n in NAMES]
HI = [{"role": "user", "content": "hi"}]
NO_RETRY = {"max_retries": 0, "timeout": 10}


def usage(input_tokens, output_tokens, cached=None, cache_write=None, thinking=None):
    return TokenUsage.from_token_details(input_tokens=input_tokens, output_tokens=output_tokens, cached_tokens=cached,
                                         cache_write_tokens=cache_write, thinking_tokens=thinking)


def ours(out, streamed: bool) -> dict:
    """What we compare of an LMOutput: streamed text is compared whole, since a stream's
    blocks need not follow the reply's parts."""
    texts = [o.output for o in out.outputs if o.type == "text"]
    return {
        "text": "".join(texts) if streamed else texts,
        "tool_calls": [(t.id, t.name, t.args) for t in out.tool_calls],
        "thinking": [(t.thinking, t.type, t.data) for t in out.thinkings],
        "usage": out.token_usage,
        "finish": dict(out.finish_details or {}),
    }


async def stream_ours(invoker):
    return await invoker.invoke("hi", event_emitter=EventEmitter([lambda event: None]))


def halves(text: str | None) -> list[str]:
    """A text as a stream sends it, in two halves."""
    if not text:
        return []
    cut = len(text) // 2
    return [p for p in (text[:cut], text[cut:]) if p]


def _args(g):
    return json.dumps(g.arguments())


def mixed(g, union, common) -> list:
    """Items of a tagged union: one to three of any member, two of the members the invoker
    reads, in turn, and now and then one of a kind the API does not have yet."""
    items = [g.value(union, 1) for _ in range(g.rng.randint(1, 3))]
    for _ in range(2):
        items.insert(g.rng.randint(0, len(items)), g.model(g.turn(repr(common), common), 1))
    if g.rng.random() < 0.5:
        items.insert(g.rng.randint(0, len(items)), {"type": UNKNOWN_TYPE, "id": "unknown_1", "x_data": g.word()})
    return items


# ---- Chat Completions ------------------------------------------------------------------------

from openai.types.chat import ChatCompletion, ChatCompletionChunk  # noqa: E402
from openai.types.chat.chat_completion_chunk import Choice as ChunkChoice  # noqa: E402
from openai.types.chat.chat_completion_chunk import ChoiceDelta, ChoiceDeltaToolCall  # noqa: E402


def _chat_usage(g, u):
    details = u.get("prompt_tokens_details")
    if details:  # cached and cache-write tokens are part of the prompt's
        room = u["prompt_tokens"]
        for key in ("cached_tokens", "cache_write_tokens"):
            if details.get(key) is not None:
                details[key] = min(details[key], room)
                room -= details[key]
    if u.get("completion_tokens_details") and u["completion_tokens_details"].get("reasoning_tokens") is not None:
        u["completion_tokens_details"]["reasoning_tokens"] = min(u["completion_tokens_details"]["reasoning_tokens"],
                                                                 u["completion_tokens"])


def _renumber(g, body):
    for i, choice in enumerate(body.get("choices") or []):
        choice["index"] = i


def chat_models(seed, **skip) -> Models:
    return Models(seed, overrides={
        "ChatCompletionMessageFunctionToolCall.function": lambda g: {"name": g.rng.choice(NAMES), "arguments": _args(g)},
        "ChatCompletionMessageCustomToolCall.custom": lambda g: {"name": g.rng.choice(NAMES), "input": g.word()},
    }, fixups={"CompletionUsage": _chat_usage, "ChatCompletion": _renumber},
        skip=skip.get("skip", {"ChatCompletionMessageCustomToolCall", "ChatCompletionMessage.tool_calls"}))


def chat_reply(seed, **kw) -> dict:
    return chat_models(seed, **kw).model(ChatCompletion, object="chat.completion")


def chat_usage_of(u):
    if u is None:
        return None
    details = u.prompt_tokens_details
    thinking = u.completion_tokens_details.reasoning_tokens if u.completion_tokens_details else None
    return usage(u.prompt_tokens, u.completion_tokens, details and details.cached_tokens,
                 details and details.cache_write_tokens, thinking)


def chat_expected(c: ChatCompletion) -> dict:
    """The SDK's completion, read as the invoker reads one: every choice adds to the output, a
    refusal stands for the message's content, the first choice's finish reason counts."""
    texts, calls = [], []
    for choice in c.choices or []:
        m = choice.message
        if m is None:
            continue
        if m.refusal or m.content:
            texts.append(m.refusal or m.content)
        for t in m.tool_calls or []:
            if t.type == "function":
                calls.append((t.id, t.function.name, json.loads(t.function.arguments)))
    finish = {"finish_reason": c.choices[0].finish_reason} if c.choices and c.choices[0].finish_reason else {}
    return {"text": texts, "tool_calls": calls, "thinking": [], "usage": chat_usage_of(c.usage), "finish": finish}


def chat_stream(g: Models, body: dict, *, refusal=False, tools_in_every_choice=False) -> list[dict]:
    """The chunks that stream `body`: choice after choice, its content (and refusal) in halves,
    then its tool calls in fragments (id and name on the first), then the usage chunk."""
    def chunk(choice=None, **pins):
        return g.model(ChatCompletionChunk, id=body["id"], object="chat.completion.chunk",
                       choices=[choice] if choice else [], **pins)

    def delta(**pins):
        return g.model(ChoiceDelta, **{"audio": OMIT, "function_call": OMIT, "content": OMIT, "refusal": OMIT,
                                       "tool_calls": OMIT, "role": OMIT, **pins})

    out = []
    for i, choice in enumerate(body["choices"]):
        m = choice["message"]
        out.append(chunk(g.model(ChunkChoice, index=i, delta=delta(role="assistant"), finish_reason=None),
                         usage=OMIT))
        texts = [("content", p) for p in halves(m.get("content"))]
        if refusal:
            texts += [("refusal", p) for p in halves(m.get("refusal"))]
        for key, p in texts:
            out.append(chunk(g.model(ChunkChoice, index=i, delta=delta(**{key: p}), finish_reason=None), usage=OMIT))
        calls = [t for t in m.get("tool_calls") or [] if t.get("type") in ("function",)]
        for j, t in enumerate(calls if i == 0 or tools_in_every_choice else []):
            first, rest = (halves(t["function"]["arguments"]) + [""])[:2]
            fragments = [g.model(ChoiceDeltaToolCall, index=j, id=t["id"], type="function",
                                 function={"name": t["function"]["name"], "arguments": first})]
            if rest:
                fragments.append(g.model(ChoiceDeltaToolCall, index=j, id=OMIT, type=OMIT,
                                         function={"arguments": rest}))
            for f in fragments:
                out.append(chunk(g.model(ChunkChoice, index=i, delta=delta(tool_calls=[f]), finish_reason=None),
                                 usage=OMIT))
        out.append(chunk(g.model(ChunkChoice, index=i, delta=delta(), finish_reason=choice["finish_reason"]),
                         usage=OMIT))
    out.append(chunk(usage=body.get("usage", OMIT)))
    return out


def chat_stream_expected(chunks) -> dict:
    """The SDK's chunks, read as the invoker reads a stream: content in arrival order, tool
    calls by choice and index in the order their first fragment came, usage and the first
    choice's finish reason from the chunks that carry them."""
    text, calls, finish, last_usage = "", {}, {}, None
    for c in chunks:
        for choice in c.choices or []:
            d = choice.delta
            text += d.content or ""
            text += d.refusal or ""
            for f in d.tool_calls or []:
                call = calls.setdefault((choice.index, f.index), [f.id, None, ""])
                if f.function:
                    call[1] = call[1] or f.function.name
                    call[2] += f.function.arguments or ""
        if c.choices and c.choices[0].finish_reason:
            finish = {"finish_reason": c.choices[0].finish_reason}
        if c.usage is not None:
            last_usage = chat_usage_of(c.usage)
    tool_calls = [(i, n, json.loads(a or "{}")) for i, n, a in calls.values()]
    return {"text": text, "tool_calls": tool_calls, "thinking": [], "usage": last_usage, "finish": finish}


def chat_invoker(server):
    return OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=server.url + "/v1", tools=TOOLS,
                                          retry_config=NO_RETRY)


def chat_sdk(server):
    return openai.AsyncOpenAI(api_key="k", base_url=server.url + "/v1", max_retries=0)


async def check_chat(server, body: dict):
    server.reset()
    fake_chat.route_reply(server, body)
    async with chat_sdk(server) as sdk:
        expected = chat_expected(await sdk.chat.completions.create(model="m", messages=HI))
    assert ours(await chat_invoker(server).invoke("hi"), False) == expected


async def check_chat_stream(server, chunks: list[dict]):
    server.reset()
    fake_chat.route_stream(server, chunks)
    async with chat_sdk(server) as sdk:
        expected = chat_stream_expected([c async for c in await sdk.chat.completions.create(
            model="m", messages=HI, stream=True, stream_options={"include_usage": True})])
    assert ours(await stream_ours(chat_invoker(server)), True) == expected


@pytest.mark.parametrize("seed", SEEDS)
async def test_chat_completions_read_as_the_sdk_reads_them(fake_server, seed):
    await check_chat(fake_server, chat_reply(seed))


@pytest.mark.parametrize("seed", SEEDS)
async def test_chat_completion_streams_read_as_the_sdk_reads_them(fake_server, seed):
    g = chat_models(seed)
    await check_chat_stream(fake_server, chat_stream(g, g.model(ChatCompletion, object="chat.completion")))


def two_choices(g: Models, *messages: dict) -> dict:
    return g.model(ChatCompletion, object="chat.completion", choices=[
        {"index": i, "message": {"role": "assistant", **m}, "finish_reason": "stop", "logprobs": None}
        for i, m in enumerate(messages)], usage={"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8})


def function_call(id_, name, args):
    return {"id": id_, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}


async def test_chat_stream_keeps_content_and_refusal_in_order(fake_server):
    g = chat_models(101)
    body = two_choices(g, {"content": "I will not ", "refusal": "say that."})
    await check_chat_stream(fake_server, chat_stream(g, body, refusal=True))


async def test_chat_custom_tool_call_costs_only_itself(fake_server):
    g = chat_models(102)
    body = two_choices(g, {"content": "ok", "tool_calls": [
        {"id": "c1", "type": "custom", "custom": {"name": "weather", "input": "Oslo"}},
        function_call("c2", "search", {"city": "Lima", "n": 1})]})
    fake_server.reset()
    fake_chat.route_reply(fake_server, body)
    out = await chat_invoker(fake_server).invoke("hi")
    assert out.text == "ok"
    assert [(t.id, t.name, t.args) for t in out.tool_calls][-1] == ("c2", "search", {"city": "Lima", "n": 1})


async def test_chat_tool_call_of_an_unknown_type_is_ignored(fake_server):
    g = chat_models(104)
    body = two_choices(g, {"content": "ok", "tool_calls": [
        {"id": "u1", "type": UNKNOWN_TYPE, UNKNOWN_TYPE: {"x": 1}},
        function_call("c2", "search", {"city": "Lima", "n": 1})]})
    await check_chat(fake_server, body)


async def test_chat_stream_keeps_tool_calls_of_two_choices_apart(fake_server):
    g = chat_models(103)
    body = two_choices(g, {"content": None, "tool_calls": [function_call("c1", "weather", {"city": "Oslo", "n": 1})]},
                       {"content": None, "tool_calls": [function_call("c2", "search", {"city": "Lima", "n": 2})]})
    await check_chat_stream(fake_server, chat_stream(g, body, tools_in_every_choice=True))


# ---- Responses -------------------------------------------------------------------------------

from openai.types import responses as rt  # noqa: E402
from openai.types.responses.response_code_interpreter_tool_call import OutputImage  # noqa: E402,F401


def _responses_usage(g, u):
    details, room = u["input_tokens_details"], u["input_tokens"]
    for key in ("cached_tokens", "cache_write_tokens"):
        if details.get(key) is not None:
            details[key] = min(details[key], room)
            room -= details[key]
    u["output_tokens_details"]["reasoning_tokens"] = min(u["output_tokens_details"]["reasoning_tokens"],
                                                         u["output_tokens"])


RESPONSE_STATUSES = ["completed", "incomplete", "in_progress", "queued", "cancelled"]


def responses_models(seed, overrides=None) -> Models:
    return Models(seed, overrides={
        "ResponseFunctionToolCall.arguments": _args,
        "ResponseFunctionToolCall.name": lambda g: g.rng.choice(NAMES),
        "McpCall.arguments": _args,
        "ImageGenerationCall.result": lambda g: PNG_B64,
        "OutputImage.url": lambda g: "data:image/png;base64," + PNG_B64,
        "Response.status": lambda g: g.rng.choice(RESPONSE_STATUSES),
        "Response.output": lambda g: mixed(g, rt.response_output_item.ResponseOutputItem,
                                           [rt.ResponseOutputMessage, rt.ResponseFunctionToolCall,
                                            rt.ResponseReasoningItem]),
        **(overrides or {}),
    }, fixups={"ResponseUsage": _responses_usage}, max_depth=4)


def responses_reply(seed) -> dict:
    return responses_models(seed).model(rt.Response, object="response", error=None)


def responses_expected(r) -> dict:
    texts, calls, thinking = [], [], []
    for item in r.output:
        kind = getattr(item, "type", None)
        if kind == "message":
            for part in item.content or []:
                text = part.refusal if part.type == "refusal" else getattr(part, "text", None)
                if text and part.type in ("refusal", "output_text"):
                    texts.append(text)
        elif kind == "function_call":
            calls.append((item.call_id, item.name, json.loads(item.arguments) if item.arguments else {}))
        elif kind == "reasoning":
            thinking += [(s.text, "", "") for s in item.summary or [] if s.text]
    u = r.usage
    got_usage = None if u is None else usage(u.input_tokens, u.output_tokens, u.input_tokens_details.cached_tokens,
                                             getattr(u.input_tokens_details, "cache_write_tokens", None),
                                             u.output_tokens_details.reasoning_tokens)
    reason = r.incomplete_details.reason if r.incomplete_details else None
    return {"text": texts, "tool_calls": calls, "thinking": thinking, "usage": got_usage,
            "finish": {"status": r.status, "incomplete_details": {"reason": reason}}}


def ours_responses(out, streamed):
    got = ours(out, False)
    got["thinking"] = [(t.thinking, t.type, t.data) for t in out.thinkings]
    return got


def responses_invoker(server):
    return OpenAILMInvoker("gpt-test", api_key="k", base_url=server.url + "/v1", tools=TOOLS, thinking=True,
                           retry_config=NO_RETRY)


def responses_stream(g: Models, body: dict) -> list[dict]:
    """The events that stream `body`: created, each item added, its deltas and done, an
    event of a kind the API does not have, then completed with the whole response."""
    seq = iter(range(10_000))
    out = []

    def event(cls, **pins):
        out.append(g.model(cls, sequence_number=next(seq), **pins))

    start = {**body, "status": "in_progress", "output": [], "usage": None}
    event(rt.ResponseCreatedEvent, type="response.created", response=start)
    for n, item in enumerate(body["output"]):
        item_id = item.get("id") or f"item_{n}"
        event(rt.ResponseOutputItemAddedEvent, type="response.output_item.added", output_index=n, item=item)
        if item.get("type") == "message":
            for k, part in enumerate(item["content"]):
                if part.get("type") == "output_text":
                    for p in halves(part["text"]):
                        event(rt.ResponseTextDeltaEvent, type="response.output_text.delta", item_id=item_id,
                              output_index=n, content_index=k, delta=p, logprobs=[])
                elif part.get("type") == "refusal":
                    for p in halves(part["refusal"]):
                        event(rt.ResponseRefusalDeltaEvent, type="response.refusal.delta", item_id=item_id,
                              output_index=n, content_index=k, delta=p)
        elif item.get("type") == "function_call":
            for p in halves(item["arguments"]):
                event(rt.ResponseFunctionCallArgumentsDeltaEvent, type="response.function_call_arguments.delta",
                      item_id=item_id, output_index=n, delta=p)
        elif item.get("type") == "reasoning":
            for k, part in enumerate(item["summary"]):
                for p in halves(part["text"]):
                    event(rt.ResponseReasoningSummaryTextDeltaEvent, type="response.reasoning_summary_text.delta",
                          item_id=item_id, output_index=n, summary_index=k, delta=p)
        out.append({"type": "response." + UNKNOWN_TYPE, "sequence_number": next(seq), "item_id": item_id})
        event(rt.ResponseOutputItemDoneEvent, type="response.output_item.done", output_index=n, item=item)
    final = {"completed": rt.ResponseCompletedEvent, "incomplete": rt.ResponseIncompleteEvent}
    status = body.get("status") if body.get("status") in final else "completed"
    event(final[status], type=f"response.{status}", response={**body, "status": status})
    return out


async def check_responses(server, body: dict, streamed: bool):
    server.reset()
    async with openai.AsyncOpenAI(api_key="k", base_url=server.url + "/v1", max_retries=0) as sdk:
        if streamed:
            events = responses_stream(Models(0), body)
            fake_responses.route_stream(server, events)
            got = [e async for e in await sdk.responses.create(model="gpt-test", input="hi", stream=True)]
            expected = responses_expected(got[-1].response)
            out = await stream_ours(responses_invoker(server))
        else:
            fake_responses.route_reply(server, body)
            expected = responses_expected(await sdk.responses.create(model="gpt-test", input="hi"))
            out = await responses_invoker(server).invoke("hi")
    assert ours_responses(out, streamed) == expected


@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("seed", SEEDS)
async def test_responses_read_as_the_sdk_reads_them(fake_server, seed, streamed):
    await check_responses(fake_server, responses_reply(seed), streamed)


def responses_with(*items, usage_=None) -> dict:
    body = responses_models(201).model(rt.Response, object="response", error=None, status="completed",
                                       incomplete_details=None, output=list(items))
    body["usage"] = usage_ or {"input_tokens": 10, "output_tokens": 4, "total_tokens": 14,
                               "input_tokens_details": {"cached_tokens": 0},
                               "output_tokens_details": {"reasoning_tokens": 0}}
    return body


MESSAGE = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
           "content": [{"type": "output_text", "text": "the answer", "annotations": []}]}


@pytest.mark.parametrize("streamed", [False, True])
async def test_responses_function_call_with_empty_arguments_reads_as_no_arguments(fake_server, streamed):
    call = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "weather", "arguments": "",
            "status": "completed"}
    await check_responses(fake_server, responses_with(MESSAGE, call), streamed)


@pytest.mark.parametrize("streamed", [False, True])
async def test_responses_code_interpreter_image_by_url_keeps_the_answer(fake_server, streamed):
    code = {"type": "code_interpreter_call", "id": "ci_1", "code": "plot()", "container_id": "c", "status": "completed",
            "outputs": [{"type": "logs", "logs": "ok"}, {"type": "image", "url": "https://files.example/plot.png"}]}
    await check_responses(fake_server, responses_with(code, MESSAGE), streamed)


@pytest.mark.parametrize("streamed", [False, True])
async def test_responses_image_generation_without_result_keeps_the_answer(fake_server, streamed):
    image = {"type": "image_generation_call", "id": "ig_1", "status": "failed", "result": None}
    await check_responses(fake_server, responses_with(image, MESSAGE), streamed)


@pytest.mark.parametrize("streamed", [False, True])
async def test_responses_usage_that_does_not_add_up_costs_only_the_usage(fake_server, streamed, caplog):
    body = responses_with(MESSAGE, usage_={
        "input_tokens": 10, "output_tokens": 4, "total_tokens": 14,
        "input_tokens_details": {"cached_tokens": 8, "cache_write_tokens": 5},
        "output_tokens_details": {"reasoning_tokens": 0}})
    fake_server.reset()
    if streamed:
        fake_responses.route_stream(fake_server, responses_stream(Models(0), body))
        out = await stream_ours(responses_invoker(fake_server))
    else:
        fake_responses.route_reply(fake_server, body)
        out = await responses_invoker(fake_server).invoke("hi")
    assert out.text == "the answer" and out.token_usage is None
    assert any(r.levelname == "WARNING" and "usage" in r.getMessage() for r in caplog.records)


# ---- Anthropic Messages ----------------------------------------------------------------------

from anthropic import types as at  # noqa: E402


def _anthropic_usage(g, u):
    details = u.get("output_tokens_details")
    if isinstance(details, dict) and details.get("thinking_tokens") is not None:
        details["thinking_tokens"] = min(details["thinking_tokens"], u.get("output_tokens") or 0)


def anthropic_models(seed) -> Models:
    return Models(seed, overrides={
        "ToolUseBlock.input": lambda g: g.arguments(),
        "ToolUseBlock.name": lambda g: g.rng.choice(NAMES),
        "Message.content": lambda g: mixed(g, at.ContentBlock, [at.TextBlock, at.ToolUseBlock, at.ThinkingBlock,
                                                                 at.RedactedThinkingBlock]),
    }, fixups={"Usage": _anthropic_usage, "MessageDeltaUsage": _anthropic_usage}, max_depth=4)


def anthropic_expected(m) -> dict:
    texts, calls, thinking = [], [], []
    for block in m.content:
        if block.type == "text" and block.text:
            texts.append(block.text)
        elif block.type == "tool_use":
            calls.append((block.id, block.name, block.input))
        elif block.type == "thinking":
            thinking.append((block.thinking, "thinking", block.signature))
        elif block.type == "redacted_thinking":
            thinking.append(("", "redacted_thinking", block.data))
    u = m.usage
    cached, write = u.cache_read_input_tokens or 0, u.cache_creation_input_tokens or 0
    details = getattr(u, "output_tokens_details", None)
    thinking_tokens = getattr(details, "thinking_tokens", None) if details else None
    return {"text": "".join(texts), "tool_calls": calls, "thinking": thinking,
            "usage": usage(u.input_tokens + cached + write, u.output_tokens, cached, write, thinking_tokens or 0),
            "finish": {"stop_reason": m.stop_reason}}


def anthropic_stream(g: Models, body: dict) -> list[dict]:
    """The events that stream `body`: message start, each block's start, deltas and stop (a
    ping and an event of a kind the API does not have between them), message delta and stop."""
    start = {**body, "content": [], "stop_reason": None, "stop_sequence": None}
    out = [g.model(at.RawMessageStartEvent, type="message_start", message=start)]
    for i, block in enumerate(body["content"]):
        kind, deltas, first = block.get("type"), [], dict(block)
        if kind == "text":
            first.update(text="", citations=None)
            deltas = [{"type": "text_delta", "text": p} for p in halves(block["text"])]
        elif kind == "thinking":
            first.update(thinking="", signature="")
            deltas = [{"type": "thinking_delta", "thinking": p} for p in halves(block["thinking"])]
            deltas.append({"type": "signature_delta", "signature": block["signature"]})
        elif kind in ("tool_use", "server_tool_use"):
            first["input"] = {}
            deltas = [{"type": "input_json_delta", "partial_json": p} for p in halves(json.dumps(block["input"]))]
        out.append(g.model(at.RawContentBlockStartEvent, type="content_block_start", index=i, content_block=first))
        out.append({"type": "ping"})
        for d in deltas:
            out.append(g.model(at.RawContentBlockDeltaEvent, type="content_block_delta", index=i, delta=d))
        out.append({"type": UNKNOWN_TYPE, "index": i})
        out.append(g.model(at.RawContentBlockStopEvent, type="content_block_stop", index=i))
    u = body["usage"]
    delta_usage = {k: u.get(k) for k in ("input_tokens", "output_tokens", "cache_read_input_tokens",
                                          "cache_creation_input_tokens", "output_tokens_details") if k in u}
    out.append(g.model(at.RawMessageDeltaEvent, type="message_delta", usage=delta_usage,
                       delta={"stop_reason": body.get("stop_reason"), "stop_sequence": body.get("stop_sequence")}))
    out.append(g.model(at.RawMessageStopEvent, type="message_stop"))
    return out


STREAMABLE_BLOCKS = {"text", "thinking", "redacted_thinking", "tool_use"}


def anthropic_invoker(server):
    return AnthropicLMInvoker("claude-test", api_key="k", model_kwargs={"base_url": server.url}, tools=TOOLS,
                              thinking={"enabled": True, "kwargs": {"type": "adaptive"}}, retry_config=NO_RETRY)


async def check_anthropic(server, body: dict, streamed: bool):
    server.reset()
    async with anthropic.AsyncAnthropic(api_key="k", base_url=server.url, max_retries=0) as sdk:
        if streamed:
            fake_anthropic.route_stream(server, anthropic_stream(Models(0), body))
            async with sdk.messages.stream(model="claude-test", max_tokens=5, messages=HI) as s:
                expected = anthropic_expected(await s.get_final_message())
            out = await stream_ours(anthropic_invoker(server))
        else:
            fake_anthropic.route_reply(server, body)
            expected = anthropic_expected(await sdk.messages.create(model="claude-test", max_tokens=5, messages=HI))
            out = await anthropic_invoker(server).invoke("hi")
    assert ours(out, True) == expected


@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("seed", SEEDS)
async def test_anthropic_messages_read_as_the_sdk_reads_them(fake_server, seed, streamed):
    body = anthropic_models(seed).model(at.Message, type="message", role="assistant")
    if streamed:  # a stream carries the blocks whose deltas it defines; results come whole
        body["content"] = [b for b in body["content"] if b.get("type") in STREAMABLE_BLOCKS]
    await check_anthropic(fake_server, body, streamed)


# ---- Gemini ----------------------------------------------------------------------------------

from google.genai import types as gt  # noqa: E402

PART_DATA = ("text", "inlineData", "functionCall", "functionResponse", "executableCode", "codeExecutionResult",
             "fileData", "toolCall", "toolResponse")


def _one_datum(g, part):
    """A part holds one datum (the API's `data` oneof); the flags beside it stay."""
    keep = g.turn("Part.data", list(PART_DATA))
    for key in PART_DATA:
        if key != keep:
            part.pop(key, None)
    if keep == "text" and not part.get("text"):
        part["text"] = g.word()


def _gemini_usage(g, u):
    if u.get("cachedContentTokenCount") is not None:
        u["cachedContentTokenCount"] = min(u["cachedContentTokenCount"],
                                           (u.get("promptTokenCount") or 0) + (u.get("toolUsePromptTokenCount") or 0))


def gemini_models(seed) -> Models:
    return Models(seed, overrides={
        "FunctionCall.name": lambda g: g.rng.choice(NAMES),
        "FunctionCall.args": lambda g: g.arguments(),
    }, fixups={"Part": _one_datum, "GenerateContentResponseUsageMetadata": _gemini_usage}, max_depth=4, unknown=0.2)


def gemini_reply(g: Models) -> dict:
    return g.model(gt.GenerateContentResponse)


def gemini_stream(g: Models, n: int) -> list[dict]:
    """`n` chunks as a stream sends them: each with candidates, only the last one's first
    candidate with a finish reason."""
    chunks = []
    for i in range(n):
        chunk = g.model(gt.GenerateContentResponse, candidates=[g.model(gt.Candidate)
                                                                for _ in range(g.rng.randint(1, 2))])
        for c in chunk["candidates"]:
            c.pop("finishReason", None)
        if i == n - 1:
            chunk["candidates"][0]["finishReason"] = g.rng.choice(["STOP", "MAX_TOKENS", "SAFETY"])
        chunks.append(chunk)
    return chunks


def gemini_items(response, texts, calls, thinking):
    for candidate in response.candidates or []:
        for part in (candidate.content.parts if candidate.content else None) or []:
            if part.text and not part.thought:
                texts.append(part.text)
            if part.function_call:
                calls.append((part.function_call.name, part.function_call.name, part.function_call.args))
            if part.text and part.thought:
                thinking.append((part.text, "", None))


def gemini_analytics(response, raw, state):
    """Usage and finish reason, read only from a reply whose first candidate has a finish
    reason. The SDK leaves out the finish message the Gemini API sends: it is read from the
    wire."""
    if not response.candidates:
        feedback = response.prompt_feedback
        if feedback and feedback.block_reason:
            state["finish"] = {"finish_reason": feedback.block_reason.name,
                               "finish_message": feedback.block_reason_message}
        return
    first = response.candidates[0]
    if not first.finish_reason:
        return
    u = response.usage_metadata
    thoughts = u and (u.thoughts_token_count or 0)
    state["usage"] = u and usage((u.prompt_token_count or 0) + (u.tool_use_prompt_token_count or 0),
                           (u.candidates_token_count or 0) + thoughts, u.cached_content_token_count, None, thoughts)
    state["finish"] = {"finish_reason": first.finish_reason.name,
                       "finish_message": raw["candidates"][0].get("finishMessage") or None}


def gemini_expected(responses, raws) -> dict:
    texts, calls, thinking, state = [], [], [], {"usage": None, "finish": {}}
    for r, raw in zip(responses, raws, strict=True):
        gemini_items(r, texts, calls, thinking)
        gemini_analytics(r, raw, state)
    return {"text": "".join(texts), "tool_calls": calls, "thinking": thinking, **state}


def gemini_invoker(server):
    inv = GoogleLMInvoker(fake_google.MODEL, api_key="k", tools=TOOLS, thinking=True, retry_config=NO_RETRY)
    inv.client_params["http_options"]["base_url"] = server.url
    return inv


@functools.cache
def gemini_sdk():
    """One client for every test (making one costs half a second); each test points it at
    its own server."""
    return genai.Client(api_key="k", http_options={"base_url": "http://127.0.0.1:9"})


async def check_gemini(server, replies: list[dict], streamed: bool):
    server.reset()
    sdk = gemini_sdk()
    sdk._api_client._http_options.base_url = server.url
    if streamed:
        fake_google.route_stream(server, replies)
        got = [r async for r in await sdk.aio.models.generate_content_stream(model=fake_google.MODEL, contents="hi")]
        out = await stream_ours(gemini_invoker(server))
    else:
        (body,) = replies
        fake_google.route_reply(server, body)
        got = [await sdk.aio.models.generate_content(model=fake_google.MODEL, contents="hi")]
        out = await gemini_invoker(server).invoke("hi")
    assert ours(out, True) == gemini_expected(got, replies)


@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("seed", SEEDS)
async def test_gemini_replies_read_as_the_sdk_reads_them(fake_server, seed, streamed):
    g = gemini_models(seed)
    replies = gemini_stream(g, g.rng.randint(2, 4)) if streamed else [gemini_reply(g)]
    await check_gemini(fake_server, replies, streamed)


# ---- Bedrock Converse ------------------------------------------------------------------------

def _bedrock_usage(g, u):
    u["totalTokens"] = sum(u.get(k, 0) for k in ("inputTokens", "outputTokens"))


def bedrock_content(g: Shapes) -> list:
    """Blocks of any kind, and two of text, tool use and reasoning in turn."""
    block = bedrock_model().shape_for("ContentBlock")
    items = [g.shape(block, 2) for _ in range(g.rng.randint(0, 2))]
    for _ in range(2):
        kind = g.turn("common", ["text", "toolUse", "reasoningContent"])
        items.insert(g.rng.randint(0, len(items)), {kind: g.shape(block.members[kind], 2)})
    return items


def bedrock_shapes(seed) -> Shapes:
    return Shapes(seed, overrides={
        "ToolUseBlock.input": lambda g: g.arguments(),
        "ToolUseBlock.name": lambda g: g.rng.choice(NAMES),
        "Message.role": lambda g: "assistant",
        "Message.content": bedrock_content,
    }, fixups={"TokenUsage": _bedrock_usage}, max_depth=4)


def bedrock_items(blocks):
    texts, calls = [], []
    for block in blocks:
        if block.get("text"):
            texts.append(block["text"])
        if block.get("toolUse"):
            t = block["toolUse"]
            calls.append((t["toolUseId"], t["name"], t["input"]))
    return texts, calls


def bedrock_usage_of(u):
    cached, write = u.get("cacheReadInputTokens", 0), u.get("cacheWriteInputTokens", 0)
    return usage(u["inputTokens"] + cached + write, u["outputTokens"], cached, write)


def bedrock_expected(response) -> dict:
    texts, calls = bedrock_items(response["output"]["message"]["content"])
    return {"text": "".join(texts), "tool_calls": calls, "thinking": [], "usage": bedrock_usage_of(response["usage"]),
            "finish": {"stopReason": response["stopReason"]}}


def bedrock_stream(g: Shapes, body: dict) -> list[bytes]:
    """The frames that stream `body`'s message: start, per block its start (tool use), deltas
    and stop, an event of a kind the API does not have, message stop and metadata."""
    events = bedrock_model().shape_for("ConverseStreamOutput").members

    def frame(kind, **pins):
        return event_frame(kind, g.shape(events[kind], 1, **pins))

    out = [frame("messageStart", role="assistant")]
    for i, block in enumerate(body["output"]["message"]["content"]):
        deltas = []
        if "text" in block:
            deltas = [{"text": p} for p in halves(block["text"])]
        elif "toolUse" in block:
            t = block["toolUse"]
            out.append(frame("contentBlockStart", contentBlockIndex=i,
                             start={"toolUse": {"toolUseId": t["toolUseId"], "name": t["name"]}}))
            deltas = [{"toolUse": {"input": p}} for p in halves(json.dumps(t["input"]))]
        elif "reasoningContent" in block and "reasoningText" in block["reasoningContent"]:
            deltas = [{"reasoningContent": {"text": p}} for p in halves(block["reasoningContent"]["reasoningText"]
                                                                         .get("text"))]
        for d in deltas:
            out.append(frame("contentBlockDelta", contentBlockIndex=i, delta=d))
        out.append(event_frame(UNKNOWN_TYPE, {"contentBlockIndex": i}))
        out.append(frame("contentBlockStop", contentBlockIndex=i))
    out.append(frame("messageStop", stopReason=body["stopReason"]))
    out.append(frame("metadata", usage=body["usage"], metrics={"latencyMs": 5}))
    return out


@functools.cache
def aws_session():
    """One session for every test: it reads botocore's service model once."""
    import aiobotocore.session

    return aiobotocore.session.get_session()


def bedrock_client(url):
    return aws_session().create_client(
        "bedrock-runtime", region_name="us-east-1", endpoint_url=url, aws_access_key_id=KEY_ID,
        aws_secret_access_key=SECRET)


async def check_bedrock(fake, body: dict, streamed: bool):
    fake.reset()
    async with bedrock_client(fake.url) as sdk:
        if streamed:
            fake.stream(bedrock_stream(Shapes(0), body))
            reply = await sdk.converse_stream(modelId="m", messages=[{"role": "user", "content": [{"text": "hi"}]}])
            events = [e async for e in reply["stream"]]
            expected = bedrock_stream_expected(events)
        else:
            fake.reply("converse", body)
            expected = bedrock_expected(await sdk.converse(
                modelId="m", messages=[{"role": "user", "content": [{"text": "hi"}]}]))
    inv = BedrockLMInvoker("m", model_kwargs={"endpoint_url": fake.url}, tools=TOOLS, retry_config=NO_RETRY)
    out = await (stream_ours(inv) if streamed else inv.invoke("hi"))
    assert ours(out, True) == expected


def bedrock_stream_expected(events) -> dict:
    texts, calls, state, call = [], [], {"usage": None, "finish": {}}, None
    for e in events:
        if "contentBlockStart" in e and "toolUse" in e["contentBlockStart"]["start"]:
            call = [e["contentBlockStart"]["start"]["toolUse"]["toolUseId"],
                    e["contentBlockStart"]["start"]["toolUse"]["name"], ""]
        if "contentBlockDelta" in e:
            d = e["contentBlockDelta"]["delta"]
            texts.append(d.get("text", ""))
            if "toolUse" in d:
                call[2] += d["toolUse"]["input"]
        if "contentBlockStop" in e and call:
            calls.append((call[0], call[1], json.loads(call[2] or "{}")))
            call = None
        if "messageStop" in e:
            state["finish"] = {"stopReason": e["messageStop"]["stopReason"]}
        if "metadata" in e:
            state["usage"] = bedrock_usage_of(e["metadata"]["usage"])
    return {"text": "".join(texts), "tool_calls": calls, "thinking": [], **state}


@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("seed", SEEDS)
async def test_bedrock_converse_read_as_the_sdk_reads_it(fake_bedrock, aws_env, seed, streamed):
    body = bedrock_shapes(seed).output("Converse")
    body["output"] = body.get("output") or {"message": {"role": "assistant", "content": []}}
    if "message" not in body["output"]:
        body["output"] = {"message": {"role": "assistant", "content": [{"text": "hi"}]}}
    await check_bedrock(fake_bedrock, body, streamed)


def test_generated_replies_are_deterministic_and_bounded():
    a, b = chat_reply(7), chat_reply(7)
    assert a == b and a != chat_reply(8)
    sizes = [len(json.dumps(responses_reply(s))) for s in SEEDS]
    assert max(sizes) < 200_000
    assert base64.b64decode(PNG_B64)
