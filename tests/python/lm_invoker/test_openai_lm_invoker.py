"""OpenAILMInvoker against a local fake Responses server speaking the real wire format."""

import json

import logging

import httpx
import pytest
from fakes.openai_responses import PATH, minimal_reply, recorded_events, recorded_reply, route_reply, route_stream
from fakes.streamer import Streamer
from openai import AsyncOpenAI
from pydantic import BaseModel

from ravu_core.schema import Tool
from ravu_inference.exceptions import (
    APIConnectionError,
    ContextOverflowError,
    ModelNotFoundError,
    ProviderAuthError,
    ProviderBillingError,
    ProviderInternalError,
    ProviderRateLimitError,
)
from ravu_inference.lm_invoker import OpenAILMInvoker
from ravu_inference.schema import (
    AttachmentStore,
    ClientConfig,
    ClientLifecycle,
    Message,
    NativeTool,
    OAuthCredentials,
    ToolCall,
    URLAttachment,
)


def invoker(server, **kwargs):
    return OpenAILMInvoker("gpt-test", api_key="sk-test", base_url=server.url + "/v1", **kwargs)


def sent(server):
    return server.requests[-1].json()


# --- requests ------------------------------------------------------------------------


async def test_request_carries_instructions_input_and_the_built_in_configuration(fake_server):
    route_reply(fake_server, minimal_reply("hello"))
    weather = Tool(name="weather", description="Weather of a city",
                   input_schema={"type": "object", "properties": {"city": {"type": "string"}}})
    inv = invoker(fake_server, tools=[NativeTool.code_interpreter(), weather, NativeTool.web_search()],
                  thinking={"enabled": True, "effort": "low"})
    out = await inv.invoke([Message(role="system", contents=["be brief"]), Message.user(["hi"])],
                           hyperparameters={"temperature": 0.5})
    assert out.text == "hello"
    body = sent(fake_server)
    assert fake_server.requests[-1].headers["Authorization"] == "Bearer sk-test"
    assert list(body) == ["model", "input", "stream", "instructions", "tools", "reasoning", "include",
                          "temperature"]
    assert body["model"] == "gpt-test" and body["stream"] is False
    assert body["instructions"] == "be brief"
    assert body["input"] == [{"role": "user", "content": [{"type": "input_text", "text": "hi"}]}]
    assert body["tools"] == [
        {"type": "function", "name": "weather", "description": "Weather of a city",
         "parameters": weather.input_schema, "strict": False},
        {"type": "code_interpreter", "container": {"type": "auto"}},
        {"type": "web_search"},
    ]
    assert body["reasoning"] == {"summary": "detailed", "effort": "low"}
    assert body["include"] == ["code_interpreter_call.outputs"]


class Address(BaseModel):
    street: str
    zip: str | None = None


class Person(BaseModel):
    name: str
    age: int = 3
    home: Address
    past: list[Address] = []


def test_record_schema_is_strict_at_every_level():
    inv = OpenAILMInvoker("m", api_key="k", response_schema=Person)
    fmt = inv._builtin_config["text"]["format"]
    assert (fmt["type"], fmt["name"], fmt["strict"]) == ("json_schema", "Person", True)
    schema = fmt["schema"]
    assert schema["required"] == ["name", "age", "home", "past"]
    assert schema["additionalProperties"] is False
    address = schema["$defs"]["Address"]
    assert address["required"] == ["street", "zip"] and address["additionalProperties"] is False
    assert address["properties"]["zip"] == {"type": "string", "title": "Zip"}
    assert "default" not in schema["properties"]["age"]


def test_mapping_schema_is_copied_and_nested_objects_are_strict():
    schema = {"type": "object", "properties": {
        "items": {"type": "array", "items": {"type": "object", "properties": {"a": {"type": "integer"}}}},
        "either": {"anyOf": [{"type": "string"}, {"type": "integer"}, {"type": "null"}]},
    }}
    before = json.loads(json.dumps(schema))
    inv = OpenAILMInvoker("m", api_key="k", response_schema=schema)
    fmt = inv._builtin_config["text"]["format"]
    assert schema == before
    assert fmt["name"] is None
    out = fmt["schema"]
    assert out["properties"]["items"]["items"]["required"] == ["a"]
    assert out["properties"]["items"]["items"]["additionalProperties"] is False
    assert out["properties"]["either"]["anyOf"] == [{"type": "string"}, {"type": "integer"}]


@pytest.mark.parametrize(
    "tool, entry",
    [
        (NativeTool.image_generation(), {"type": "image_generation"}),
        (NativeTool.code_interpreter(container="cntr_1"), {"type": "code_interpreter", "container": "cntr_1"}),
        (NativeTool.mcp_server("https://mcp.example", "docs", ["search"]),
         {"type": "mcp", "server_label": "docs", "server_url": "https://mcp.example", "allowed_tools": ["search"],
          "require_approval": "never"}),
        (NativeTool.mcp_connector("connector_dropbox", "drive", "tok", require_approval="always"),
         {"require_approval": "always", "type": "mcp", "server_label": "drive", "connector_id": "connector_dropbox",
          "authorization": "tok"}),
        (NativeTool.mcp_server("https://mcp.example", "docs", []),
         {"type": "mcp", "server_label": "docs", "server_url": "https://mcp.example", "require_approval": "never"}),
        (NativeTool.data_store([AttachmentStore(id="vs_1", provider="openai")]),
         {"type": "file_search", "vector_store_ids": ["vs_1"]}),
    ],
)
def test_native_tool_entries(tool, entry):
    inv = OpenAILMInvoker("m", api_key="k", tools=[tool])
    got = inv._builtin_config["tools"][0]
    assert got == entry and list(got) == list(entry)


def test_data_stores_of_another_provider_are_refused_and_not_kept():
    inv = OpenAILMInvoker("m", api_key="k")
    with pytest.raises(ValueError, match="only supports data stores with provider type `openai`"):
        inv.set_data_stores([AttachmentStore(id="x", provider="google")])
    assert inv.data_stores == [] and inv.native_tools == [] and inv._builtin_config == {}
    inv.set_data_stores([AttachmentStore(id="vs", provider="openai")])
    assert inv._builtin_config["tools"] == [{"type": "file_search", "vector_store_ids": ["vs"]}]
    inv.set_data_stores([])
    assert inv._builtin_config == {}


def test_client_options():
    inv = OpenAILMInvoker("m", api_key="k", base_url="https://api.openai.com/v1/",
                          model_kwargs={"timeout": 1, "max_retries": 5, "default_headers": {"X": "1"}})
    assert inv.client_kwargs == {"timeout": 30.0, "max_retries": 0, "default_headers": {"X": "1"},
                                 "api_key": "k", "base_url": "https://api.openai.com/v1/"}
    assert inv.model_id == "openai/m"
    with pytest.raises(RuntimeError, match="not available in ephemeral mode"):
        inv.client
    other = OpenAILMInvoker("m", api_key="k", base_url="http://127.0.0.1:1/v1")
    assert other.model_id == "openai/http://127.0.0.1:1/v1:m"


# --- responses -----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["openai-mcp-tool.1.json", "openai-code-interpreter-tool.1.json",
                                  "openai-reasoning-encrypted-content.1.json"])
async def test_recorded_replies_through_the_invoker(fake_server, name):
    route_reply(fake_server, recorded_reply(name))
    reply = recorded_reply(name)
    out = await invoker(fake_server, thinking=True).invoke("hi")
    assert out.finish_details["status"] == reply["status"]
    assert out.token_usage.input_tokens == reply["usage"]["input_tokens"]
    assert out.duration is not None


PLOT = "https://files.example/plot.png"
BAD_USAGE = {"input_tokens": 131, "output_tokens": 5, "total_tokens": 136,
             "input_tokens_details": {"cached_tokens": 146, "cache_write_tokens": 367},
             "output_tokens_details": {"reasoning_tokens": 0}}
BAD_USAGE_REASON = "Cached tokens (146) plus cache write tokens (367) cannot be greater than input tokens (131)."


def _empty_arguments(sdk, out, warnings):
    assert sdk.output[1].arguments == ""
    assert out.tool_calls == [ToolCall(id="call_1", name="noop", args={})]


def _image_by_url(sdk, out, warnings):
    assert sdk.output[1].outputs[1].url == PLOT
    assert out.code_exec_results[0].output == ["ok", URLAttachment(url=PLOT, mime_type="image/png")]


def _usage_not_adding_up(sdk, out, warnings):
    assert sdk.usage.input_tokens_details.cached_tokens == 146
    assert out.token_usage is None
    assert (out.metadata["ravu.usage.status"], out.metadata["ravu.usage.invalid_reason"]) == ("invalid", BAD_USAGE_REASON)
    assert len(warnings) == 1 and warnings[0].startswith("Invalid token usage from 'openai/")
    assert warnings[0].endswith(f":gpt-test': {BAD_USAGE_REASON}; returning the response without usage analytics.")


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("item, usage, check", [
    ({"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "noop", "arguments": "", "status": "completed"},
     None, _empty_arguments),
    ({"type": "code_interpreter_call", "id": "ci_1", "code": "plot()", "container_id": "cntr_1", "status": "completed",
      "outputs": [{"type": "logs", "logs": "ok"}, {"type": "image", "url": PLOT}]}, None, _image_by_url),
    (None, BAD_USAGE, _usage_not_adding_up),
], ids=["empty-arguments", "image-by-url", "usage-not-adding-up"])
async def test_a_member_we_cannot_use_costs_itself_not_the_answer(fake_server, caplog, streamed, item, usage, check):
    # Replies the provider's own types hold; the openai package reads the same bytes.
    from ravu_core import EventEmitter

    caplog.set_level(logging.WARNING)
    body = minimal_reply("Here.")
    if item:
        body["output"].append(item)
    if usage:
        body["usage"] = usage
    if streamed:
        route_stream(fake_server, [{"type": "response.created", "sequence_number": 0,
                                    "response": {**body, "status": "in_progress", "output": [], "usage": None}},
                                   {"type": "response.completed", "sequence_number": 1, "response": body}])
    else:
        route_reply(fake_server, body)
    async with AsyncOpenAI(api_key="sk-test", base_url=fake_server.url + "/v1") as client:
        if streamed:
            events = [e async for e in await client.responses.create(model="gpt-test", input="hi", stream=True)]
            sdk = events[-1].response
        else:
            sdk = await client.responses.create(model="gpt-test", input="hi")
    inv = invoker(fake_server, tools=[Tool(name="noop", description="d", input_schema={"type": "object"})])
    out = await inv.invoke("hi", event_emitter=EventEmitter([lambda e: None]) if streamed else None)
    assert out.text == "Here."
    check(sdk, out, [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING])


async def test_a_stream_index_beyond_64_bits_is_a_typed_error(fake_server):
    from ravu_core import EventEmitter

    route_stream(fake_server, [{"type": "response.content_part.added", "item_id": "m", "output_index": 2**70,
                                "content_index": 0, "sequence_number": 0},
                               {"type": "response.completed", "sequence_number": 1, "response": minimal_reply()}])
    with pytest.raises(ProviderInternalError, match=r"\] The reply holds a value this client cannot read"):
        await invoker(fake_server).invoke("hi", event_emitter=EventEmitter([lambda e: None]))


async def test_stream_parser_over_the_wire(fake_server):
    name = "openai-code-interpreter-tool.1.chunks.txt"
    route_stream(fake_server, recorded_events(name))
    inv = invoker(fake_server)
    streamer = Streamer()
    out = await inv._invoke([], {}, streamer, True)
    assert sent(fake_server)["stream"] is True
    assert streamer.marks == len(recorded_events(name)) and streamer.events
    final = [json.loads(line) for line in recorded_events(name) if '"response.completed"' in line][-1]
    expected = inv._process_standard_output(final["response"])
    assert out.text == expected.text
    assert [r.code for r in out.code_exec_results] == [r.code for r in expected.code_exec_results]
    code = [e for e in streamer.events if e.type.startswith("code")]
    assert "".join(e.value for e in code if e.type == "code") == "".join(r.code for r in out.code_exec_results)


async def test_streaming_hooks_run_after_each_event(fake_server):
    seen = []

    async def hook(event, streamer):
        seen.append(event.type)

    route_stream(fake_server, recorded_events("openai-custom-tool.1.chunks.txt"))
    inv = invoker(fake_server, streaming_hooks=[hook])
    await inv._invoke([], {}, Streamer(), True)
    assert seen == [json.loads(line)["type"] for line in recorded_events("openai-custom-tool.1.chunks.txt")]


async def test_stream_cut_short_is_a_connection_error(fake_server):
    route_stream(fake_server, recorded_events("openai-custom-tool.1.chunks.txt")[:-1])
    inv = invoker(fake_server)
    with pytest.raises(APIConnectionError):
        await _stream(inv)


async def _stream(inv):
    # One attempt through the retry's error translation, as the pipeline runs it.
    try:
        return await inv._invoke([], {}, Streamer(), True)
    except Exception as error:  # translated as the retry loop would
        raise inv.retry_config.error_translators[-1](error) from error


async def test_token_counting_leaves_include_out(fake_server):
    fake_server.route("POST", PATH + "/input_tokens", json={"object": "response.input_tokens", "input_tokens": 42})
    inv = invoker(fake_server, tools=[NativeTool.code_interpreter()])
    assert await inv.count_input_tokens("hello there") == 42
    body = sent(fake_server)
    assert body["model"] == "gpt-test" and "include" not in body and body["tools"]


# --- errors --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, error, expected",
    [
        (401, {"message": "Incorrect API key provided", "type": "invalid_request_error", "code": "invalid_api_key"},
         ProviderAuthError),
        (404, {"message": "The model does not exist", "type": "invalid_request_error", "code": "model_not_found"},
         ModelNotFoundError),
        (429, {"message": "Rate limit reached", "type": "requests", "code": "rate_limit_exceeded"},
         ProviderRateLimitError),
        (500, {"message": "The server had an error", "type": "server_error", "code": None}, ProviderInternalError),
        (429, recorded_reply("openai-error.1.json")["error"], ProviderBillingError),
        (400, {"message": "This model's maximum context length is 8192 tokens.", "type": "invalid_request_error",
               "code": "context_length_exceeded"}, ContextOverflowError),
    ],
)
async def test_error_statuses_are_classified(fake_server, status, error, expected):
    route_reply(fake_server, {"error": error}, status=status)
    with pytest.raises(expected):
        await invoker(fake_server).invoke("hi")


async def test_embedded_failure_is_classified(fake_server):
    route_reply(fake_server, {"status": "failed", "output": [],
                              "error": {"code": "rate_limit_exceeded", "message": "slow down"}})
    with pytest.raises(ProviderRateLimitError):
        await invoker(fake_server).invoke("hi")


# --- MCP authorisation ---------------------------------------------------------------


async def test_mcp_token_is_resolved_for_every_call(fake_server):
    calls = []

    async def token(**kwargs):
        calls.append(kwargs)
        return f"tok-{len(calls)}"

    route_reply(fake_server, minimal_reply())
    inv = invoker(fake_server, tools=[NativeTool.mcp_connector("connector_dropbox", "drive", token)])
    params = {"mcp_connector_auth_kwargs": {"user": "u1"}}
    await inv.invoke("hi", hyperparameters=params)
    await inv.invoke("hi", hyperparameters=params)
    bodies = [r.json() for r in fake_server.requests]
    assert [b["tools"][0]["authorization"] for b in bodies] == ["tok-1", "tok-2"]
    assert all("mcp_connector_auth_kwargs" not in b for b in bodies)
    assert calls == [{"user": "u1"}] * 2
    assert inv._builtin_config["tools"][0]["authorization"] is token
    assert params == {"mcp_connector_auth_kwargs": {"user": "u1"}}


async def test_mcp_oauth_credentials_give_their_access_token(fake_server):
    class Credentials(OAuthCredentials):
        async def get_access_token(self):
            return "at-1"

    creds = Credentials(client_id="id", client_secret="secret", refresh_token="rt")
    route_reply(fake_server, minimal_reply())
    await invoker(fake_server, tools=[NativeTool.mcp_connector("connector_gmail", "drive", creds)]).invoke("hi")
    assert sent(fake_server)["tools"][0]["authorization"] == "at-1"


# --- clients -------------------------------------------------------------------------


async def test_callers_http_client_is_used_and_left_open(fake_server):
    route_reply(fake_server, minimal_reply("via httpx"))
    async with httpx.AsyncClient() as http:
        inv = invoker(fake_server, client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT, http_client=http))
        assert (await inv.invoke("hi")).text == "via httpx"
        await inv.release_resources()
        assert not http.is_closed
        assert (await inv.invoke("again")).text == "via httpx"
    assert len(fake_server.requests) == 2


async def test_persistent_client_is_kept(fake_server):
    route_reply(fake_server, minimal_reply())
    inv = invoker(fake_server, client_config={"lifecycle": "persistent"})
    client = inv.client
    await inv.invoke("hi")
    assert inv.client is client and not client.is_closed()
