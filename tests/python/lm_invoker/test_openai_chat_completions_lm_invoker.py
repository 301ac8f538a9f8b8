"""OpenAIChatCompletionsLMInvoker: construction, configuration and the request, against a
local fake Chat Completions server speaking the real wire format."""

import copy
import json

import pytest
from fakes.openai_chat_completions import PATH, chunk, recorded_chunks, recorded_reply, reply, route_reply, route_stream
from fakes.streamer import Streamer
from pydantic import BaseModel

from ravu_core.schema import Tool
from ravu_inference.constants import OPENAI_DEFAULT_URL
from ravu_inference.exceptions import ProviderInvalidArgsError
from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker
from ravu_inference.lm_invoker import openai_chat_completions_lm_invoker as module
from ravu_inference.lm_invoker.lm_invoker import BaseLMInvoker
from ravu_inference.schema import ClientConfig, ClientLifecycle, Message, ModelId, ModelProvider

HI = [{"role": "user", "content": "hi"}]  # the wire messages: the API takes no empty conversation


def invoker(server, **kwargs):
    return OpenAIChatCompletionsLMInvoker("m", api_key="sk-test", base_url=server.url + "/v1", **kwargs)


def sent(server):
    return server.requests[-1].json()


WEATHER = Tool(name="weather", description="Weather of a city",
               input_schema={"type": "object", "properties": {"location": {"type": "string"}}})


# --- construction ----------------------------------------------------------------------


def test_class_surface():
    cls = OpenAIChatCompletionsLMInvoker
    assert cls.__module__ == module.__name__
    assert [b.__name__ for b in cls.__bases__] == ["BaseLMInvoker", "PersistentClientMixin",
                                                   "StreamingBufferMixin"]
    assert cls.__bases__[0] is BaseLMInvoker
    assert {t.value for t in cls._supported_attachments} == {"audio", "document", "image", "video"}
    assert {t.value for t in cls._supported_url_attachments} == {"image", "video"}
    assert module.REASONING_ATTRIBUTES == ("reasoning_content", "reasoning")
    assert {k.__name__: v for k, v in module.MESSAGE_ATTR_MAP.items()} == {
        "ToolCall": "tool_calls", "Thinking": "reasoning_content"}
    table = module.OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG
    assert [p.value for p in table] == ["alibaba", "deepinfra", "groq", "moonshotai", "novitaai", "togetherai",
                                        "zai"]
    assert [env for _, env in table.values()] == ["ALIBABA_API_KEY", "DEEPINFRA_API_KEY", "GROQ_API_KEY",
                                                  "MOONSHOT_API_KEY", "NOVITA_API_KEY", "TOGETHER_API_KEY",
                                                  "ZAI_API_KEY"]
    assert all(url.startswith("https://") and not url.endswith("/") for url, _ in table.values())


def test_client_options_fixed_keys_win():
    inv = OpenAIChatCompletionsLMInvoker(
        "m", api_key="k", base_url=OPENAI_DEFAULT_URL + "/",
        model_kwargs={"timeout": 1, "api_key": "other", "max_retries": 5, "default_headers": {"X": "1"}},
        retry_config={"timeout": 12.0})
    assert inv.client_kwargs == {"timeout": 12.0, "api_key": "k", "max_retries": 0,
                                 "default_headers": {"X": "1"}, "base_url": OPENAI_DEFAULT_URL + "/"}
    assert inv.model_id == "openai-chat-completions/m" and inv.model_provider == "openai-chat-completions"
    assert inv.include_raw_response is False
    other = OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url="http://127.0.0.1:1/v1")
    assert other.model_id == "openai-chat-completions/http://127.0.0.1:1/v1:m"
    assert OpenAIChatCompletionsLMInvoker("m").client_kwargs["api_key"] is None


@pytest.mark.parametrize("base_url, name", [
    (OPENAI_DEFAULT_URL, "openai"),
    (OPENAI_DEFAULT_URL + "/", "openai"),
    ("", "openai"),
    ("https://api.groq.com/openai/v1", "groq"),
    ("https://api.groq.com/openai/v1//", "groq"),
    ("https://API.groq.com/openai/v1", "unknown"),
    ("http://127.0.0.1:8080/v1", "unknown"),
])
def test_otel_provider_name_from_base_url(base_url, name):
    assert OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=base_url)._get_otel_provider_name() == name


def test_otel_provider_name_reads_the_table_at_call_time(monkeypatch):
    table = dict(module.OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG)
    table[ModelProvider.GROQ] = ("http://127.0.0.1:9/v1", "GROQ_API_KEY")
    monkeypatch.setattr(module, "OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG", table)
    assert OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url="http://127.0.0.1:9/v1/")._get_otel_provider_name() == "groq"


def test_subclass_with_its_own_provider_gets_the_base_rule():
    class Routed(OpenAIChatCompletionsLMInvoker):
        def __init__(self):
            self._init_shared_attributes(ModelId(provider=ModelProvider.OPENROUTER, name="x"), None, None, None,
                                         None, None, None, None, None, None, False)
            self.client_kwargs = {"base_url": "https://api.groq.com/openai/v1"}

    inv = Routed()
    assert inv._get_otel_provider_name() == "openrouter"
    assert inv.include_raw_response is False and inv._builtin_config == {}


def test_shared_step_runs_build_config_before_client_options():
    seen = []

    class Probe(OpenAIChatCompletionsLMInvoker):
        def _build_config(self):
            seen.append(hasattr(self, "client_kwargs"))
            super()._build_config()

    Probe("m", api_key="k", include_raw_response=True)
    assert seen == [False]


class Address(BaseModel):
    street: str
    zip: str | None = None


class Person(BaseModel):
    name: str
    age: int = 3
    home: Address


@pytest.mark.parametrize("thinking, expected", [
    (False, {}),
    (True, {}),
    ({"enabled": False, "effort": "high"}, {}),
    ({"enabled": True, "effort": "high", "kwargs": {"reasoning_effort": "low", "verbosity": "low"}},
     {"reasoning_effort": "high", "verbosity": "low"}),
])
def test_built_in_reasoning_options(thinking, expected):
    assert OpenAIChatCompletionsLMInvoker("m", api_key="k", thinking=thinking)._builtin_config == expected


def test_built_in_tools_and_strict_record_schema():
    inv = OpenAIChatCompletionsLMInvoker("m", api_key="k", tools=[WEATHER], response_schema=Person)
    config = inv._builtin_config
    assert list(config) == ["tools", "response_format"]
    assert config["tools"] == [{"type": "function", "function": {
        "name": "weather", "description": "Weather of a city", "parameters": WEATHER.input_schema}}]
    fmt = config["response_format"]
    assert fmt["type"] == "json_schema" and list(fmt["json_schema"]) == ["name", "strict", "schema"]
    assert fmt["json_schema"]["name"] == "Person" and fmt["json_schema"]["strict"] is True
    schema = fmt["json_schema"]["schema"]
    assert schema["required"] == ["name", "age", "home"] and schema["additionalProperties"] is False
    address = schema["$defs"]["Address"]
    assert address["required"] == ["street", "zip"] and address["properties"]["zip"] == {"type": "string",
                                                                                         "title": "Zip"}
    inv.clear_tools()
    inv.clear_response_schema()
    assert inv._builtin_config == {}


def test_mapping_schema_is_copied_before_it_is_made_strict():
    schema = {"type": "object", "properties": {"a": {"anyOf": [{"type": "integer"}, {"type": "null"}],
                                                      "default": None}}}
    before = copy.deepcopy(schema)
    fmt = OpenAIChatCompletionsLMInvoker("m", api_key="k", response_schema=schema)._builtin_config["response_format"]
    assert schema == before
    assert fmt["json_schema"]["name"] is None
    assert fmt["json_schema"]["schema"]["properties"]["a"] == {"type": "integer"}
    assert "response_format" not in OpenAIChatCompletionsLMInvoker("m", api_key="k", response_schema={})._builtin_config


# Objects nested inline at every place a schema may hold one, each with an optional member.
NESTED = {"title": "Order", "type": "object", "properties": {
    "customer": {"type": "object", "properties": {"name": {"type": "string"}, "note": {"type": "string"}},
                 "required": ["name"]},
    "lines": {"type": "array", "items": {"type": "object", "additionalProperties": True, "properties": {
        "sku": {"type": "string"}, "qty": {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": None}}}},
    "either": {"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}}}, {"$ref": "#/$defs/Tag"}]},
}, "$defs": {"Tag": {"type": "object", "properties": {"label": {"type": "string"},
                                                      "parent": {"type": "object", "properties": {"id": {}}}}}}}


def closed_levels(schema):
    """Every object level of `schema`, each asserted to meet strict mode."""
    found = []

    def walk(node):
        if isinstance(node, list):
            for item in node:
                walk(item)
        elif isinstance(node, dict):
            if "properties" in node:
                assert node["additionalProperties"] is False, node
                assert node["required"] == list(node["properties"]), node
                found.append(node)
            for value in node.values():
                walk(value)

    walk(schema)
    return found


def chat_family():
    """Every invoker of the family that sends a response schema as strict."""
    from ravu_inference.lm_invoker import (OpenRouterLMInvoker, PortkeyLMInvoker, SeaLionLMInvoker,
                                           SnowflakeLMInvoker, build_lm_invoker)
    return {
        "openai-chat-completions": lambda **kw: OpenAIChatCompletionsLMInvoker("m", api_key="k", **kw),
        "sea-lion": lambda **kw: SeaLionLMInvoker("m", api_key="k", **kw),
        "openrouter": lambda **kw: OpenRouterLMInvoker("m", api_key="k", **kw),
        "groq": lambda **kw: build_lm_invoker("groq/m", "k", config=kw),
        "portkey": lambda **kw: PortkeyLMInvoker(model_name="@c/m", api_key="k", **kw),
        "snowflake": lambda **kw: SnowflakeLMInvoker("m", "https://acct.example/", api_key="t", **kw),
    }


@pytest.mark.parametrize("family", list(chat_family()))
def test_a_strict_mapping_schema_is_closed_at_every_level(family):
    before = copy.deepcopy(NESTED)
    fmt = chat_family()[family](response_schema=NESTED)._builtin_config["response_format"]
    assert NESTED == before
    assert fmt["json_schema"]["strict"] is True
    schema = fmt["json_schema"]["schema"]
    assert len(closed_levels(schema)) == 6  # the root, customer, a line, either's object, Tag, parent
    assert schema["properties"]["lines"]["items"]["properties"]["qty"] == {"type": "integer"}


async def test_the_strict_schema_sent_is_closed_at_every_level(fake_server):
    route_reply(fake_server, reply({"content": '{"customer": {"name": "a", "note": "b"}, "lines": [], '
                                               '"either": {"a": 1}}'}))
    out = await invoker(fake_server, response_schema=NESTED).invoke("order?")
    assert out.structured_output["customer"] == {"name": "a", "note": "b"}
    fmt = sent(fake_server)["response_format"]
    assert fmt["json_schema"]["name"] == "Order" and fmt["json_schema"]["strict"] is True
    assert len(closed_levels(fmt["json_schema"]["schema"])) == 6


async def test_a_lone_surrogate_in_tool_arguments_goes_back_as_it_came(fake_server):
    # JSON may escape half a pair alone; json reads it as a lone surrogate and writes it back the same
    async def weather(location: str) -> str:
        """Weather of a city."""
        return f"sunny in {location}"

    route_reply(fake_server, reply({"content": None, "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "weather", "arguments": '{"location": "Oslo\\ud800"}'}}]},
        finish_reason="tool_calls"))
    route_reply(fake_server, reply({"content": "done"}))
    out = await invoker(fake_server, tools=[Tool.from_function(weather)]).invoke("weather?", max_calls=2)
    assert out.text == "done"
    call, result = sent(fake_server)["messages"][1:]
    assert json.loads(call["tool_calls"][0]["function"]["arguments"]) == {"location": "Oslo\ud800"}
    assert result == {"role": "tool", "tool_call_id": "c1", "content": "sunny in Oslo\ud800"}
    assert b"\\ud800" in fake_server.requests[-1].body


def test_native_tools_are_refused():
    with pytest.raises(ValueError, match="^Unsupported native tool type: 'web_search'.$"):
        OpenAIChatCompletionsLMInvoker("m", api_key="k", tools=["web_search"])


# --- the request -----------------------------------------------------------------------


async def test_request_carries_model_messages_and_configuration(fake_server):
    route_reply(fake_server, reply({"content": "hello"}))
    inv = invoker(fake_server, tools=[WEATHER], thinking={"enabled": True, "effort": "low"})
    out = await inv.invoke([Message(role="system", contents=["be brief"]), Message.user(["hi"])],
                           hyperparameters={"temperature": 0.5})
    assert out.text == "hello" and "raw_response" not in out.metadata
    request = fake_server.requests[-1]
    assert request.path == PATH and request.headers["Authorization"] == "Bearer sk-test"
    body = request.json()
    assert list(body) == ["model", "messages", "stream", "tools", "reasoning_effort", "temperature"]
    assert body["model"] == "m" and body["stream"] is False
    assert body["messages"] == [{"role": "system", "content": [{"type": "text", "text": "be brief"}]},
                                {"role": "user", "content": [{"type": "text", "text": "hi"}]}]


async def test_streamed_request_sets_include_usage_on_a_copy(fake_server):
    route_stream(fake_server, [chunk({"content": "a"}, finish_reason="stop")])
    inv = invoker(fake_server)
    options = {"include_obfuscation": False}
    config = {"stream_options": options, "top_p": 0.5}
    out = await inv._invoke(HI, config, Streamer(), True)
    assert out.text == "a"
    body = sent(fake_server)
    assert body["stream"] is True and body["stream_options"] == {"include_obfuscation": False, "include_usage": True}
    assert config == {"stream_options": {"include_obfuscation": False}, "top_p": 0.5}
    await inv._invoke(HI, {}, Streamer(), True)
    assert sent(fake_server)["stream_options"] == {"include_usage": True}
    route_reply(fake_server, reply(), replace=True)
    await inv._invoke(HI, {}, Streamer(), False)
    assert "stream_options" not in sent(fake_server)


@pytest.mark.parametrize("key", ["model", "messages", "stream"])
async def test_configuration_may_not_repeat_the_request_keywords(fake_server, key):
    route_reply(fake_server, reply())
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{key}'"):
        await invoker(fake_server)._invoke(HI, {key: "x"}, Streamer(), False)
    assert fake_server.requests == []


@pytest.mark.parametrize("stream", [False, True])
async def test_raw_response_on_request(fake_server, stream):
    if stream:
        route_stream(fake_server, [chunk({"content": "a"}, finish_reason="stop")])
    else:
        route_reply(fake_server, reply())
    out = await invoker(fake_server, include_raw_response=True)._invoke(HI, {}, Streamer(), stream)
    raw = out.metadata["raw_response"]
    if stream:
        assert [c async for c in raw] == []  # already read to its end
    else:
        assert raw.id == "chatcmpl-1" and raw.model_dump()["choices"][0]["message"]["content"] == "hi"


async def test_failed_request_leaves_no_client_open(fake_server):
    fake_server.route("POST", PATH, status=400, json=recorded_reply("reasoning-model-legacy-parameter-error.json"))
    clients = []

    class Tracked(OpenAIChatCompletionsLMInvoker):
        def _create_client(self):
            clients.append(super()._create_client())
            return clients[-1]

    inv = Tracked("m", api_key="k", base_url=fake_server.url + "/v1")
    with pytest.raises(ProviderInvalidArgsError, match="max_completion_tokens"):
        await inv.invoke("hi")
    assert len(clients) == 1 and clients[0].is_closed()


async def test_persistent_client_is_kept(fake_server):
    route_reply(fake_server, reply())
    inv = invoker(fake_server, client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT))
    first = inv.client
    await inv.invoke("a")
    await inv.invoke("b")
    assert inv.client is first and len({r.peer for r in fake_server.requests}) == 1
    await inv.release_resources()


@pytest.mark.parametrize("name", ["openai-text", "deepseek-reasoning", "deepseek-tool-call", "xai-tool-call"])
async def test_recorded_replies_whole_and_streamed_give_the_same_output(fake_server, name):
    inv = invoker(fake_server, tools=[WEATHER], thinking=True)
    route_reply(fake_server, recorded_reply(name + ".json"))
    whole = await inv._invoke(HI, {}, Streamer(), False)
    route_stream(fake_server, recorded_chunks(name + ".chunks.txt"), replace=True)
    streamer = Streamer()
    streamed = await inv._invoke(HI, {}, streamer, True)
    assert streamer.marks == len(recorded_chunks(name + ".chunks.txt"))
    assert [o.type for o in streamed.outputs] == [o.type for o in whole.outputs]
    assert streamed.finish_details == whole.finish_details
    assert [(c.name, c.args) for c in streamed.tool_calls] == [(c.name, c.args) for c in whole.tool_calls]
    # The recordings are two calls of the same request: the texts differ, their shape does not.
    assert bool(streamed.text) == bool(whole.text)
    assert (streamed.token_usage is None) == (whole.token_usage is None)


@pytest.mark.dialect("deepseek")  # a DeepSeek reply, whose reasoning goes back in the loop
async def test_tool_loop_over_the_wire_sends_calls_and_results_back(fake_server):
    async def weather(location: str) -> str:
        """Weather of a city."""
        return f"sunny in {location}"

    route_reply(fake_server, recorded_reply("deepseek-tool-call.json"))
    route_reply(fake_server, reply({"content": "It is sunny."}))
    inv = invoker(fake_server, tools=[Tool.from_function(weather)], thinking=True)
    out = await inv.invoke("Weather in San Francisco?", max_calls=2)
    assert out.text == "It is sunny."
    messages = sent(fake_server)["messages"]
    assert messages[1:] == [
        {"role": "assistant", "content": "",
         "tool_calls": [{"id": "call_00_9V0vrf86Pc9aelHCJMZqnJBo", "type": "function",
                         "function": {"name": "weather", "arguments": '{"location": "San Francisco"}'}}],
         "reasoning_content": recorded_reply("deepseek-tool-call.json")["choices"][0]["message"]["reasoning_content"]},
        {"role": "tool", "tool_call_id": "call_00_9V0vrf86Pc9aelHCJMZqnJBo", "content": "sunny in San Francisco"},
    ]
