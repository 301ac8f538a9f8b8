"""AnthropicLMInvoker against a local fake Messages server speaking the real wire format."""

import base64
import contextlib
import json
import logging
import time

import httpx
import pytest
from fakes.anthropic import (
    COUNT_PATH,
    PATH,
    error_body,
    minimal_reply,
    recorded_events,
    recorded_reply,
    replies,
    route_count,
    route_model,
    route_reply,
    route_stream,
    stream_of,
    streams,
)
from pydantic import BaseModel

from ravu_core import RetryConfig
from ravu_core.schema import Tool
from ravu_inference._http import RemoteProtocolError
from ravu_inference.exceptions import (
    APIConnectionError,
    BaseInvokerError,
    InvokerRuntimeError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from ravu_inference.lm_invoker import AnthropicLMInvoker, build_lm_invoker
from ravu_inference.lm_invoker.anthropic_lm_invoker import DEFAULT_MAX_TOKENS, VALID_SKILL_TYPES
from ravu_inference.lm_invoker.schema.anthropic import InputType, Key, OutputType
from ravu_inference.schema import (
    Attachment,
    ClientConfig,
    ClientLifecycle,
    Message,
    MessageRole,
    NativeTool,
    Thinking,
    ToolCall,
    ToolResult,
    UploadedAttachment,
    URLAttachment,
)

MODEL = "claude-test"
WEATHER = Tool(name="weather", description="Weather of a city",
               input_schema={"type": "object", "properties": {"city": {"type": "string"}}})


@pytest.fixture(autouse=True)
def no_env(monkeypatch):
    for var in ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"):
        monkeypatch.delenv(var, raising=False)


def invoker(server, **kwargs):
    kwargs.setdefault("api_key", "sk-ant")
    model_kwargs = {"base_url": server.url, **kwargs.pop("model_kwargs", {})}
    return AnthropicLMInvoker(MODEL, model_kwargs=model_kwargs, **kwargs)


def sent(server):
    return server.requests[-1].json()


class Emitter:
    def __init__(self):
        self.events = []

    async def emit(self, event):
        self.events.append(event)


def shape(output):
    """The items of an output in comparable form (code results as parsed JSON)."""
    items = []
    for item in output.outputs:
        value = item.output
        if hasattr(value, "model_dump"):
            value = value.model_dump()
        if item.type == "citation":
            value.pop("id", None)  # a fresh id per chunk
        if item.type == "code_exec_result":
            value = {**value, "output": [json.loads(o) for o in value["output"]]}
        items.append((str(item.type), value))
    return items


# --- construction and client ---------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {"api_key": None, "timeout": 30.0, "max_retries": 0}),
        ({"api_key": "k", "retry_config": {"timeout": 5}}, {"api_key": "k", "timeout": 5, "max_retries": 0}),
        ({"retry_config": RetryConfig(max_retries=1)}, {"api_key": None, "timeout": 30.0, "max_retries": 0}),
        ({"retry_config": {"timeout": None}}, {"api_key": None, "timeout": None, "max_retries": 0}),
        ({"model_kwargs": {"max_retries": 3, "timeout": 9, "api_key": "mk", "base_url": "http://x"}},
         {"api_key": "mk", "timeout": 9, "max_retries": 3, "base_url": "http://x"}),
    ],
)
def test_client_kwargs(kwargs, expected):
    inv = AnthropicLMInvoker(MODEL, **kwargs)
    assert inv.client_kwargs == expected and list(inv.client_kwargs)[:3] == ["api_key", "timeout", "max_retries"]
    assert inv.model_id == f"anthropic/{MODEL}" and inv.model_provider == "anthropic"


def test_class_tables_and_namespaces():
    assert AnthropicLMInvoker.__mro__[1].__name__ == "BaseLMInvoker"
    assert AnthropicLMInvoker._required_config == {"max_tokens": DEFAULT_MAX_TOKENS}
    assert AnthropicLMInvoker._default_config == {"cache_control": {"type": "ephemeral"}}
    assert VALID_SKILL_TYPES == {"anthropic", "custom"}
    a, b = AnthropicLMInvoker(MODEL), AnthropicLMInvoker(MODEL)
    for name, cls in [("batch", "AnthropicBatchOperations"), ("file", "AnthropicFileOperations"),
                      ("skill", "AnthropicSkillOperations")]:
        ns = getattr(a, name)
        assert type(ns).__name__ == cls and ns is getattr(a, name) is not getattr(b, name)
        assert ns._invoker is a
    with pytest.raises(RuntimeError, match="ephemeral mode"):
        a.client


def test_vocabulary():
    assert (Key.TEXT, InputType.TEXT, OutputType.TEXT) == ("text",) * 3
    assert InputType.CODE_EXECUTION_TOOL_TYPE == "code_execution_20250825"
    assert OutputType.CANCELING == "canceling" and Key.ENCRYPTED == "encrypted"


def test_factory_builds_the_invoker(monkeypatch):
    inv = build_lm_invoker(f"anthropic/{MODEL}", "sk-x")
    assert type(inv) is AnthropicLMInvoker and inv.client_kwargs["api_key"] == "sk-x"


async def test_ephemeral_clients_are_made_and_closed_per_call(fake_server):
    made = []
    route_reply(fake_server, minimal_reply())
    route_count(fake_server)
    route_model(fake_server, MODEL)

    class Counting(AnthropicLMInvoker):
        def _create_client(self):
            client = super()._create_client()
            made.append(client)
            return client

    inv = Counting(MODEL, api_key="k", model_kwargs={"base_url": fake_server.url})
    await inv.invoke("hi")
    await inv.count_input_tokens("hi")
    await inv.get_context_window()
    assert len(made) == 3 and all(c.is_closed() for c in made)


async def test_persistent_client_is_kept_and_rebuilt_after_release(fake_server):
    route_reply(fake_server, minimal_reply())
    inv = invoker(fake_server, client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT))
    first = inv.client
    await inv.invoke("hi")
    assert inv.client is first and not first.is_closed()
    with pytest.raises(AttributeError):
        inv.client = None
    await inv.release_resources()
    assert first.is_closed() and inv.client is None
    await inv.invoke("again")
    assert inv.client is not first and not inv.client.is_closed()


async def test_callers_http_client_is_used_and_left_open(fake_server):
    route_reply(fake_server, minimal_reply("via httpx"))
    async with httpx.AsyncClient() as http:
        inv = invoker(fake_server, client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT, http_client=http))
        assert (await inv.invoke("hi")).text == "via httpx"
        await inv.release_resources()
        assert not http.is_closed


# --- configuration and tools ------------------------------------------------------------

SKILL = NativeTool.skill(skill_id="sk_1", type_="custom")
CODE = {"type": "code_execution_20250825", "name": "code_execution"}


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {"betas": ["files-api-2025-04-14"]}),
        ({"tools": [WEATHER, NativeTool.web_search()]},
         {"tools": [{"name": "weather", "description": "Weather of a city", "input_schema": WEATHER.input_schema},
                    {"type": "web_search_20260209", "name": "web_search", "allowed_callers": ["direct"]}],
          "betas": ["files-api-2025-04-14"]}),
        ({"tools": [NativeTool.web_search(allowed_callers=["code_execution_20250825"], max_uses=2)]},
         {"tools": [{"type": "web_search_20260209", "name": "web_search", "allowed_callers": ["code_execution_20250825"],
                     "max_uses": 2}],
          "betas": ["files-api-2025-04-14"]}),
        ({"tools": [SKILL]},
         {"container": {"skills": [{"type": "custom", "skill_id": "sk_1", "version": "latest"}]}, "tools": [CODE],
          "betas": ["files-api-2025-04-14", "skills-2025-10-02", "code-execution-2025-08-25"]}),
        ({"tools": [SKILL, NativeTool.code_interpreter()]},
         {"container": {"skills": [{"type": "custom", "skill_id": "sk_1", "version": "latest"}]}, "tools": [CODE],
          "betas": ["files-api-2025-04-14", "skills-2025-10-02", "code-execution-2025-08-25"]}),
        ({"tools": [NativeTool.code_interpreter()]},
         {"tools": [CODE], "betas": ["files-api-2025-04-14", "code-execution-2025-08-25"]}),
        ({"response_schema": {"title": "T", "type": "object"}},
         {"tools": [{"name": "T", "description": "T", "input_schema": {"title": "T", "type": "object"}}],
          "tool_choice": {"type": "tool", "name": "T"}, "betas": ["files-api-2025-04-14"]}),
        ({"thinking": {"enabled": True, "kwargs": {"type": "enabled", "budget_tokens": 1024}}},
         {"thinking": {"type": "enabled", "budget_tokens": 1024}, "betas": ["files-api-2025-04-14"]}),
        ({"thinking": {"enabled": True, "effort": "high", "kwargs": {"type": "adaptive"}}},
         {"thinking": {"type": "adaptive", "display": "summarized"}, "output_config": {"effort": "high"},
          "betas": ["files-api-2025-04-14"]}),
        ({"thinking": {"enabled": False, "effort": "high"}}, {"betas": ["files-api-2025-04-14"]}),
    ],
)
async def test_builtin_configuration_on_the_wire(fake_server, kwargs, expected):
    inv = invoker(fake_server, **kwargs)
    assert inv._builtin_config == expected
    route_reply(fake_server, minimal_reply())
    await inv.invoke("hi")
    body = sent(fake_server)
    request = fake_server.requests[-1]
    assert request.headers["anthropic-beta"] == ",".join(expected["betas"])
    assert {k: body[k] for k in expected if k != "betas"} == {k: v for k, v in expected.items() if k != "betas"}
    assert "betas" not in body and body["max_tokens"] == 2048 and body["cache_control"] == {"type": "ephemeral"}


def test_skill_native_tool_added_once_across_rebuilds():
    inv = AnthropicLMInvoker(MODEL, tools=[SKILL])
    assert [t.type for t in inv.native_tools] == ["skill", "code_interpreter"]
    inv.set_response_schema(None)
    assert [t.type for t in inv.native_tools] == ["skill", "code_interpreter"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"tools": [NativeTool.skill(skill_id="s", type_="Anthropic")]},
         "Invalid skill type 'Anthropic'. Must be one of: ['anthropic', 'custom']. Use 'anthropic' for "
         "Anthropic-published skills or 'custom' for your own deployed skills."),
        ({"tools": [NativeTool(type="skill", kwargs={"skill_id": "s"})]}, "Invalid skill type None. Must be one of"),
        ({"tools": [NativeTool.skill(skill_id="  ", type_="custom")]},
         "Skill id must be a non-empty value for skill tools."),
        ({"thinking": {"enabled": True, "kwargs": {"type": "enabled", "budget_tokens": 1023}}},
         "The thinking `budget_tokens` must be greater than or equal to 1024."),
        ({"response_schema": {"title": "T"}, "thinking": True},
         "The `response_schema` parameter is not compatible with `tools` or `thinking`."),
        ({"response_schema": {"title": "T"}, "tools": [WEATHER]}, "is not compatible"),
    ],
)
def test_configuration_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        AnthropicLMInvoker(MODEL, **kwargs)
    assert message in str(info.value)


# --- the thinking capability probe ----------------------------------------------------------


def probing(server, **kwargs):
    return AnthropicLMInvoker(MODEL, api_key="k", model_kwargs={"base_url": server.url}, thinking=True, **kwargs)


def test_probe_picks_adaptive_thinking_once(threaded_server):
    route_model(threaded_server, MODEL, adaptive=True)
    inv = probing(threaded_server)
    assert inv._builtin_config["thinking"] == {"type": "adaptive", "display": "summarized"}
    request = threaded_server.requests[-1]
    assert request.path == f"/v1/models/{MODEL}" and request.headers["x-api-key"] == "k"
    inv.set_tools([WEATHER])
    assert len(threaded_server.requests) == 1 and inv.thinking.kwargs["type"] == "adaptive"


@pytest.mark.parametrize("setup", ["no capabilities", "status", "not json", "redirect"])
def test_probe_failure_warns_and_gives_budgeted_thinking(threaded_server, caplog, setup):
    if setup == "no capabilities":
        route_model(threaded_server, MODEL)
    elif setup == "redirect":  # not followed, and its body is no model record
        route_model(threaded_server, MODEL, adaptive=True, status=302, headers={"Location": "http://127.0.0.1:9/"})
    elif setup == "status":
        threaded_server.route("GET", f"/v1/models/{MODEL}", status=404, json=error_body("not_found_error", "nope"))
    else:
        threaded_server.route("GET", f"/v1/models/{MODEL}", body="<html>")
    with caplog.at_level(logging.WARNING):
        inv = probing(threaded_server)
    assert inv._builtin_config["thinking"] == {"type": "enabled", "budget_tokens": 1024}
    warnings = [r.getMessage() for r in caplog.records if "adaptive thinking" in r.getMessage()]
    assert len(warnings) == 1 and warnings[0].startswith("Failed to check model adaptive thinking support: ")


def test_probe_is_bounded(answerless_port, caplog):
    started = time.monotonic()
    with caplog.at_level(logging.WARNING):
        inv = AnthropicLMInvoker(MODEL, api_key="k", model_kwargs={"base_url": f"http://127.0.0.1:{answerless_port}"},
                                 thinking=True)
    assert time.monotonic() - started < 7
    assert inv.thinking.kwargs == {"type": "enabled", "budget_tokens": 1024}


def test_probe_without_credentials_warns(caplog):
    with caplog.at_level(logging.WARNING):
        inv = AnthropicLMInvoker(MODEL, model_kwargs={"base_url": "http://127.0.0.1:9"}, thinking=True)
    assert "Could not resolve authentication method" in caplog.text
    assert inv.thinking.kwargs["type"] == "enabled"


# --- message formatting ------------------------------------------------------------------

PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8ffff3f0005fe02fea7d6a0000000000049454e44ae426082")


@pytest.mark.parametrize(
    "messages, system, entries",
    [
        ([Message(role="system", contents=["be brief"]), Message.user(["hi"])], "be brief",
         [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]),
        ([Message(role="system", contents=["only"])], None,
         [{"role": "user", "content": [{"type": "text", "text": "only"}]}]),
        ([Message(role="system", contents=[""]), Message.user(["hi"])], None,
         [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]),
        ([Message.assistant([Thinking(thinking="t", type="thinking", data="sig"), "ans",
                             ToolCall(id="c1", name="f", args={"a": 1}), ToolCall(id="c2", name="g", args={})]),
          Message.user([ToolResult(id="c1", output="r1")]), Message.user([ToolResult(id="c2", output="r2")])],
         None,
         [{"role": "assistant", "content": [
             {"type": "thinking", "thinking": "t", "signature": "sig"}, {"type": "text", "text": "ans"},
             {"type": "tool_use", "id": "c1", "name": "f", "input": {"a": 1}},
             {"type": "tool_use", "id": "c2", "name": "g", "input": {}}]},
          {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": "r1"}]},
          {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c2", "content": "r2"}]}]),
        ([Message.assistant([Thinking(type="redacted_thinking", data="opaque"), Thinking(thinking="x", type="other")]),
          Message.assistant([Thinking(thinking="x", type="other")]), Message.user(["next"])],
         None,
         [{"role": "assistant", "content": [{"type": "redacted_thinking", "data": "opaque"}]},
          {"role": "user", "content": [{"type": "text", "text": "next"}]}]),
    ],
)
async def test_message_formatting_on_the_wire(fake_server, messages, system, entries):
    route_reply(fake_server, minimal_reply())
    await invoker(fake_server).invoke(messages)
    body = sent(fake_server)
    assert body.get("system") == system
    assert body["messages"] == entries


@pytest.mark.parametrize(
    "content, block",
    [
        (Attachment.from_bytes(PNG), {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                                                 "data": base64.b64encode(PNG).decode()}}),
        (URLAttachment(url="https://x.example/a.png", mime_type="image/png"),
         {"type": "image", "source": {"type": "url", "url": "https://x.example/a.png"}}),
        (URLAttachment(url="https://x.example/a.pdf", mime_type="application/pdf"),
         {"type": "document", "source": {"type": "url", "url": "https://x.example/a.pdf"}}),
        (UploadedAttachment(id="file_1", provider="anthropic", mime_type="text/plain"),
         {"type": "document", "source": {"type": "file", "file_id": "file_1"}}),
    ],
)
def test_attachment_blocks(content, block):
    inv = AnthropicLMInvoker(MODEL)
    assert inv._format_messages([Message.user([content])]) == [{"role": "user", "content": [block]}]


def test_text_attachment_is_a_document_block():
    doc = Attachment.from_bytes(b"plain words here\n", filename="a.txt")
    block = AnthropicLMInvoker._parse_attachment(doc)
    assert block["type"] == "document" and block["source"]["media_type"] == doc.mime_type
    with pytest.raises(ValueError, match="MIME type"):
        AnthropicLMInvoker._parse_attachment(UploadedAttachment(id="f", provider="anthropic", mime_type="text"))


# --- standard replies --------------------------------------------------------------------


@pytest.mark.parametrize("name", replies())
async def test_recorded_replies_parse(fake_server, name):
    reply = recorded_reply(name)
    route_reply(fake_server, reply)
    out = await invoker(fake_server).invoke("hi")
    assert out.finish_details == {"stop_reason": reply["stop_reason"]}
    usage = reply["usage"]
    assert out.token_usage.input_tokens == (usage["input_tokens"] + (usage.get("cache_read_input_tokens") or 0)
                                            + (usage.get("cache_creation_input_tokens") or 0))
    assert out.token_usage.output_tokens == usage["output_tokens"]
    kinds = {b["type"] for b in reply["content"]}
    if "text" in kinds and any(b.get("text") for b in reply["content"] if b["type"] == "text"):
        assert out.text
    if "tool_use" in kinds:
        assert out.tool_calls and out.tool_calls[0].id.startswith("toolu_")


async def test_reply_blocks_become_items_in_order(fake_server):
    reply = minimal_reply()
    reply["content"] = [
        {"type": "thinking", "thinking": "hmm", "signature": "sig"},
        {"type": "redacted_thinking", "data": "opaque"},
        {"type": "text", "text": "A", "citations": [
            {"type": "char_location", "cited_text": "src", "document_index": 0, "encrypted_index": "x",
             "start_char_index": 0}]},
        {"type": "text", "text": "B"},
        {"type": "tool_use", "id": "t1", "name": "weather", "input": {"city": "Oslo"}},
        {"type": "server_tool_use", "id": "s1", "name": "bash_code_execution", "input": {"command": "ls"}},
        {"type": "bash_code_execution_tool_result", "tool_use_id": "s1",
         "content": {"type": "bash_code_execution_result", "stdout": "a.txt", "stderr": "", "return_code": 0}},
        {"type": "bash_code_execution_tool_result", "tool_use_id": "s1", "content": {"stdout": "again"}},
        {"type": "something_new", "x": 1},
        {"type": "text", "text": ""},
    ]
    reply["usage"] = {"input_tokens": 100, "cache_read_input_tokens": 200, "cache_creation_input_tokens": 50,
                      "output_tokens": 300, "output_tokens_details": {"thinking_tokens": 120}}
    route_reply(fake_server, reply)
    out = await invoker(fake_server).invoke("hi")
    assert [str(i.type) for i in out.outputs] == ["thinking", "thinking", "text", "citation", "tool_call",
                                                  "code_exec_result"]
    thinking, redacted, text, citation, call, code = [i.output for i in out.outputs]
    assert (thinking.thinking, thinking.type, thinking.data) == ("hmm", "thinking", "sig")
    assert (redacted.thinking, redacted.type, redacted.data) == ("", "redacted_thinking", "opaque")
    assert text == "AB"
    assert citation.content == "src"
    assert citation.metadata == {"type": "char_location", "document_index": 0, "start_char_index": 0,
                                 "output_text": "A"}
    assert (call.id, call.name, call.args) == ("t1", "weather", {"city": "Oslo"})
    assert code.id == "" and code.code == "{'command': 'ls'}"
    assert [json.loads(o) for o in code.output] == [reply["content"][6]["content"]]
    usage = out.token_usage
    assert (usage.input_tokens, usage.output_tokens) == (350, 300)
    assert usage.input_token_details.cached_tokens == 200


class Answer(BaseModel):
    name: str


@pytest.mark.parametrize("schema, expected", [(Answer, Answer(name="x")), ({"title": "Answer"}, {"name": "x"})])
async def test_schema_tool_gives_structured_output(fake_server, schema, expected):
    reply = minimal_reply()
    reply["content"] = [{"type": "tool_use", "id": "t", "name": "Answer", "input": {"name": "x"}}]
    route_reply(fake_server, reply)
    out = await invoker(fake_server, response_schema=schema).invoke("hi", event_emitter=Emitter())
    assert out.structured_output == expected and not out.tool_calls
    assert "stream" not in sent(fake_server)


async def test_usage_that_does_not_reconcile_is_marked_invalid(fake_server, caplog):
    reply = minimal_reply()
    reply["usage"] = {"input_tokens": 1, "output_tokens": 1, "output_tokens_details": {"thinking_tokens": 5}}
    route_reply(fake_server, reply)
    with caplog.at_level(logging.WARNING):
        out = await invoker(fake_server).invoke("hi")
    assert out.token_usage is None and out.text == "hi"
    assert len(fake_server.requests) == 1


# --- streams ---------------------------------------------------------------------------------


def event_log(emitter):
    return [(type(e).__name__, str(e.type), e.id, e.value) for e in emitter.events]


async def test_stream_events_per_block(fake_server):
    events = stream_of(
        [{"type": "thinking", "thinking": "", "signature": ""}, {"type": "text", "text": ""},
         {"type": "tool_use", "id": "t1", "name": "f", "input": {}},
         {"type": "server_tool_use", "id": "s1", "name": "bash_code_execution", "input": {}},
         {"type": "text", "text": ""}],
        {0: [{"type": "thinking_delta", "thinking": "so"}, {"type": "signature_delta", "signature": "sig"}],
         1: [{"type": "text_delta", "text": "Hel"}, {"type": "text_delta", "text": "lo"}],
         2: [{"type": "input_json_delta", "partial_json": '{"a":'}, {"type": "input_json_delta", "partial_json": " 1}"}],
         3: [{"type": "input_json_delta", "partial_json": '{"command": "ls"}'}]},
    )
    route_stream(fake_server, events)
    emitter = Emitter()
    out = await invoker(fake_server).invoke("hi", event_emitter=emitter)
    log = event_log(emitter)
    ids = [entry[2] for entry in log]
    a, b, c, d, e = dict.fromkeys(ids)
    assert [(kind, t, i, v) for kind, t, i, v in log] == [
        ("ThinkingEvent", "thinking_start", a, ""), ("ThinkingEvent", "thinking", a, "so"),
        ("ThinkingEvent", "thinking_end", a, ""),
        ("ResponseEvent", "response_start", b, ""), ("ResponseEvent", "response", b, "Hel"),
        ("ResponseEvent", "response", b, "lo"), ("ResponseEvent", "response_end", b, ""),
        ("CodeEvent", "code", c, '{"a":'), ("CodeEvent", "code", c, " 1}"),
        ("CodeEvent", "code_start", d, ""), ("CodeEvent", "code", d, '{"command": "ls"}'),
        ("CodeEvent", "code_end", d, ""),
        ("ResponseEvent", "response_start", e, ""), ("ResponseEvent", "response_end", e, ""),
    ]
    assert all(len(i) == 36 for i in (a, b, c, d, e))
    assert [str(i.type) for i in out.outputs] == ["thinking", "text", "tool_call", "code_exec_result"]
    assert out.outputs[0].output.data == "sig" and out.text == "Hello"
    assert out.tool_calls[0].args == {"a": 1} and out.outputs[3].output.code == "{'command': 'ls'}"
    assert out.finish_details == {"stop_reason": "end_turn"} and out.token_usage.output_tokens == 5


async def test_interleaved_blocks_keep_their_own_ids(fake_server):
    start = stream_of([])[0]
    events = [start,
              {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
              {"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}},
              {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "a"}},
              {"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "b"}},
              {"type": "content_block_stop", "index": 0}, {"type": "content_block_stop", "index": 1},
              *stream_of([])[-2:]]
    route_stream(fake_server, events)
    emitter = Emitter()
    await invoker(fake_server).invoke("hi", event_emitter=emitter)
    by_value = {e.value: e.id for e in emitter.events if e.value}
    assert by_value["a"] != by_value["b"]


@pytest.mark.parametrize("name", streams())
async def test_recorded_streams_give_the_standard_output(fake_server, name):
    anthropic = pytest.importorskip("anthropic")
    route_stream(fake_server, recorded_events(name))
    sdk = anthropic.AsyncAnthropic(api_key="k", base_url=fake_server.url, max_retries=0)
    async with sdk.beta.messages.stream(model=MODEL, max_tokens=5, messages=[]) as s:
        message = json.loads((await s.get_final_message()).model_dump_json(exclude_unset=True))
    fake_server.reset()
    route_reply(fake_server, message)
    standard = await invoker(fake_server).invoke("hi")
    fake_server.reset()
    route_stream(fake_server, recorded_events(name))
    emitter = Emitter()
    streamed = await invoker(fake_server).invoke("hi", event_emitter=emitter)
    assert shape(streamed) == shape(standard)
    assert streamed.token_usage == standard.token_usage and streamed.finish_details == standard.finish_details
    starts = [e for e in emitter.events if str(e.type).endswith("_start")]
    ends = [e for e in emitter.events if str(e.type).endswith("_end")]
    assert [e.id for e in starts] == [e.id for e in ends]
    assert len({e.id for e in starts}) == len(starts)


def sdk_client_invoker(url):
    """An invoker calling through the anthropic package's own client: its message stream is
    read as any asynchronous iterable of events."""
    import anthropic

    class SdkClientInvoker(AnthropicLMInvoker):
        @contextlib.asynccontextmanager
        async def _get_client(self):
            async with anthropic.AsyncAnthropic(api_key="k", base_url=url, max_retries=0) as c:
                yield c

    return SdkClientInvoker


def same_ids(log):
    """The log with each block id replaced by the order of its first appearance."""
    order = {}
    return [(kind, t, order.setdefault(i, len(order)), v) for kind, t, i, v in log]


@pytest.mark.parametrize("name", [*streams(), "per block"])
async def test_streams_of_another_client_read_as_ours(fake_server, name):
    pytest.importorskip("anthropic")
    per_block = stream_of(
        [{"type": "thinking", "thinking": "", "signature": ""}, {"type": "text", "text": ""},
         {"type": "tool_use", "id": "t1", "name": "f", "input": {}}],
        {0: [{"type": "thinking_delta", "thinking": "so"}, {"type": "signature_delta", "signature": "sig"}],
         1: [{"type": "text_delta", "text": "Hel"}, {"type": "text_delta", "text": "lo"}],
         2: [{"type": "input_json_delta", "partial_json": '{"a": 1}'}]},
    )
    results = []
    for cls in (AnthropicLMInvoker, sdk_client_invoker(fake_server.url)):
        fake_server.reset()
        route_stream(fake_server, per_block if name == "per block" else recorded_events(name))
        emitter = Emitter()
        out = await cls(MODEL, api_key="sk-ant", model_kwargs={"base_url": fake_server.url}).invoke(
            "hi", event_emitter=emitter)
        results.append((shape(out), out.token_usage, out.finish_details, same_ids(event_log(emitter))))
    assert results[0] == results[1]


@pytest.mark.filterwarnings("ignore::UserWarning")  # the anthropic package's dump of a block it does not know
@pytest.mark.parametrize("reader", ["ours", "another client's"])
async def test_blocks_of_unknown_kinds_in_a_stream_are_passed_over(fake_server, reader):
    if reader != "ours":
        pytest.importorskip("anthropic")
    route_stream(fake_server, stream_of(
        [{"type": "text", "text": ""}, {"type": "something_new", "x": 1}, {"type": "text", "text": ""}],
        {0: [{"type": "text_delta", "text": "a"}], 1: [{"type": "something_delta", "y": 2}],
         2: [{"type": "text_delta", "text": "b"}]}))
    cls = AnthropicLMInvoker if reader == "ours" else sdk_client_invoker(fake_server.url)
    emitter = Emitter()
    out = await cls(MODEL, api_key="sk-ant", model_kwargs={"base_url": fake_server.url}).invoke(
        "hi", event_emitter=emitter)
    assert [(str(i.type), i.output) for i in out.outputs] == [("text", "a"), ("text", "b")]
    assert [(t, i, v) for _, t, i, v in same_ids(event_log(emitter))] == [
        ("response_start", 0, ""), ("response", 0, "a"), ("response_end", 0, ""),
        ("response_start", 1, ""), ("response", 1, "b"), ("response_end", 1, "")]


@pytest.mark.parametrize(
    "events",
    [stream_of([{"type": "text", "text": ""}])[:-1],
     stream_of([])[:1] + [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "x"}}]],
    ids=["no message_stop", "delta of a block never started"],
)
async def test_incomplete_streams_fail(fake_server, events):
    route_stream(fake_server, events)
    with pytest.raises(APIConnectionError) as info:
        await invoker(fake_server, retry_config={"max_retries": 0}).invoke("hi", event_emitter=Emitter())
    assert RemoteProtocolError.__name__ in info.value.verbose()


async def test_early_closed_stream_fails(fake_server):
    events = stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": "x" * 50}] * 20})
    answer = fake_server.route("POST", PATH, sse=[{"event": e["type"], "data": json.dumps(e)} for e in events],
                               close_after=900)
    with pytest.raises(BaseInvokerError):
        await invoker(fake_server, retry_config={"max_retries": 0}).invoke("hi", event_emitter=Emitter())
    assert answer.sent == 900


# --- errors ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, kind, expected",
    [
        (400, "invalid_request_error", ProviderInvalidArgsError),
        (401, "authentication_error", ProviderAuthError),
        (403, "permission_error", ProviderAuthError),
        (404, "not_found_error", ModelNotFoundError),
        (413, "request_too_large", InvokerRuntimeError),
        (429, "rate_limit_error", ProviderRateLimitError),
        (500, "api_error", ProviderInternalError),
        (529, "overloaded_error", ProviderOverloadedError),
    ],
)
async def test_error_statuses_are_classified(fake_server, status, kind, expected):
    route_reply(fake_server, error_body(kind, "went wrong"), status=status)
    with pytest.raises(expected):
        await invoker(fake_server, retry_config={"max_retries": 0}).invoke("hi")


async def test_streamed_error_event_is_classified(fake_server):
    route_stream(fake_server, stream_of([])[:1] + [{"type": "error", "error": {"type": "overloaded_error",
                                                                               "message": "Overloaded"}}])
    with pytest.raises(ProviderOverloadedError):
        await invoker(fake_server, retry_config={"max_retries": 0}).invoke("hi", event_emitter=Emitter())


async def test_unknown_request_keyword_is_refused(fake_server):
    with pytest.raises(BaseInvokerError) as info:
        await invoker(fake_server, retry_config={"max_retries": 0}).invoke("hi", hyperparameters={"temprature": 1})
    assert "temprature" in str(info.value)
    assert fake_server.requests == []


# --- hooks a subclass overrides ---------------------------------------------------------


async def test_overridden_hooks_are_called_on_both_roads(fake_server):
    seen = []

    class Shouting(AnthropicLMInvoker):
        async def _process_text(self, block, output, streamer=None, block_id=None):
            seen.append(block.text)
            output.add_text(block.text.upper())

        async def _process_content_block_delta(self, block_id, event, streamer):
            seen.append(event.delta.type)

    inv = Shouting(MODEL, api_key="k", model_kwargs={"base_url": fake_server.url})
    route_reply(fake_server, minimal_reply("quiet"))
    assert (await inv.invoke("hi")).text == "QUIET"
    fake_server.reset()
    route_stream(fake_server, stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": "hey"}]}))
    emitter = Emitter()
    assert (await inv.invoke("hi", event_emitter=emitter)).text == "HEY"
    assert seen == ["quiet", "text_delta", "hey"]
    assert [str(e.type) for e in emitter.events] == ["response_start"]


async def test_a_delta_after_its_blocks_stop_is_still_streamed(fake_server):
    events = stream_of([{"type": "text", "text": ""}], {0: [{"type": "text_delta", "text": "a"}]})
    events[4:4] = [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "b"}}]
    route_stream(fake_server, events)
    emitter = Emitter()
    out = await invoker(fake_server).invoke("hi", event_emitter=emitter)
    assert [item.output for item in out.outputs] == ["a"]
    assert [e.value for e in emitter.events if e.value] == ["a", "b"]


async def test_an_overridden_analytics_hook_gets_the_whole_streamed_message(fake_server):
    seen = []

    class Counting(AnthropicLMInvoker):
        def _process_analytics(self, message, output):
            seen.append([block.text for block in message.content])
            super()._process_analytics(message, output)

    inv = Counting(MODEL, api_key="k", model_kwargs={"base_url": fake_server.url})
    route_stream(fake_server, stream_of([{"type": "text", "text": ""}, {"type": "text", "text": ""}],
                                        {0: [{"type": "text_delta", "text": "a"}],
                                         1: [{"type": "text_delta", "text": "b"}]}))
    out = await inv.invoke("hi", event_emitter=Emitter())
    assert seen == [["a", "b"]]
    assert [item.output for item in out.outputs] == ["a", "b"] and out.token_usage.output_tokens == 5


PROCESSOR_KINDS = {
    "_process_text": {"text"}, "_process_citations": {"text"}, "_process_tool_call": {"tool_use"},
    "_process_thinking": {"thinking", "redacted_thinking"}, "_process_code_exec": {"server_tool_use"},
    "_process_code_exec_result": {"bash_code_execution_tool_result"},
}
KIND_BLOCKS = [
    {"type": "text", "text": "A", "citations": [{"type": "char_location", "cited_text": "src"}]},
    {"type": "thinking", "thinking": "hmm", "signature": "sig"},
    {"type": "redacted_thinking", "data": "opaque"},
    {"type": "tool_use", "id": "t1", "name": "weather", "input": {"city": "Oslo"}},
    {"type": "server_tool_use", "id": "s1", "name": "bash_code_execution", "input": {"command": "ls"}},
    {"type": "bash_code_execution_tool_result", "tool_use_id": "s1", "content": {"stdout": "a.txt"}},
    {"type": "something_new", "text": "A", "input": {}, "content": {}},
]


@pytest.mark.parametrize("hook", PROCESSOR_KINDS)
async def test_a_processor_hook_takes_blocks_of_its_own_kinds_only(hook):
    from ravu_inference.schema.lm_output import LMOutput

    inv = AnthropicLMInvoker(MODEL)
    for block in KIND_BLOCKS:
        output = LMOutput()
        await inv._process_code_exec(KIND_BLOCKS[4], output)  # the call a code result belongs to
        before = output.model_dump()
        result = getattr(inv, hook)(block, output)
        if result is not None:
            await result
        assert (output.model_dump() != before) == (block["type"] in PROCESSOR_KINDS[hook]), block["type"]


def test_recombination_hooks_refuse_what_is_not_a_list():
    with pytest.raises(TypeError, match="text_buffer must be a list"):
        AnthropicLMInvoker(MODEL)._flush_buffers([], [], "abc")


# --- count and context window -----------------------------------------------------------


async def test_count_sends_only_what_the_count_takes(fake_server):
    route_count(fake_server, 42)
    inv = invoker(fake_server, tools=[SKILL, WEATHER])
    assert await inv.count_input_tokens([Message(role="system", contents=["sys"]), Message.user(["hi"])]) == 42
    request = fake_server.requests[-1]
    body = request.json()
    assert request.path == COUNT_PATH
    assert set(body) == {"model", "messages", "system", "tools"} and body["system"] == "sys"
    assert request.headers["anthropic-beta"] == ("files-api-2025-04-14,skills-2025-10-02,code-execution-2025-08-25,"
                                                 "token-counting-2024-11-01")


async def test_count_sends_the_forced_schema_tool(fake_server):
    route_count(fake_server, 5)
    await invoker(fake_server, response_schema={"title": "T", "type": "object"}).count_input_tokens("hi")
    body = sent(fake_server)
    assert body["tool_choice"] == {"type": "tool", "name": "T"} and "max_tokens" not in body


@pytest.mark.parametrize("max_input, expected", [(200000, 200000), (None, None)])
async def test_context_window(fake_server, max_input, expected):
    route_model(fake_server, MODEL, max_input=max_input, max_tokens=64000)
    window = await invoker(fake_server).get_context_window()
    assert (window.max_input_tokens, window.max_output_tokens) == (expected, 64000)
