"""DeepSeekLMInvoker: the thinking switch, schema answers through a forced tool, and its
own text, tool-call and usage parsing, against recorded DeepSeek replies."""

import logging

import pytest
from fakes.chat_family import Streamer, balanced, completion, items, tool_call
from fakes.openai_chat_completions import chunk, recorded_chunks, recorded_reply, route_reply, route_stream
from pydantic import BaseModel

from ravu_core.schema import Tool
from ravu_inference.lm_invoker import DeepSeekLMInvoker, deepseek_lm_invoker
from ravu_inference.lm_invoker.schema.deepseek import InputType, Key
from ravu_inference.schema import ThinkingConfig, ToolCall

HI = [{"role": "user", "content": "hi"}]  # the wire messages: the API takes no empty conversation
pytestmark = pytest.mark.dialect("deepseek")  # the fake stands for DeepSeek

WEATHER = Tool(name="weather", description="Weather of a city",
               input_schema={"type": "object", "properties": {"location": {"type": "string"}}})


class Answer(BaseModel):
    city: str
    degrees: int


@pytest.fixture
def server(fake_server, monkeypatch):
    monkeypatch.setattr(deepseek_lm_invoker, "DEEPSEEK_URL", fake_server.url + "/v1")
    return fake_server


def invoker(**kwargs):
    return DeepSeekLMInvoker("deepseek-reasoner", api_key="k", **kwargs)


def test_vocabulary():
    assert [k for k in vars(Key) if k.isupper()] == [
        "API_KEY", "BASE_URL", "EXTRA_BODY", "FINISH_REASON", "FUNCTION", "MAX_RETRIES", "NAME",
        "PROMPT_CACHE_HIT_TOKENS", "REASONING_EFFORT", "THINKING", "TIMEOUT", "TOOLS", "TOOL_CHOICE", "TYPE", "USAGE"]
    assert all(getattr(Key, k) == k.lower() for k in vars(Key) if k.isupper())
    assert (InputType.DISABLED, InputType.ENABLED, InputType.FUNCTION) == ("disabled", "enabled", "function")


# --- built-in configuration ------------------------------------------------------------

DISABLED = {"thinking": {"type": "disabled"}}
ENABLED = {"thinking": {"type": "enabled"}}


@pytest.mark.parametrize("thinking, config", [
    (False, {"extra_body": DISABLED}),
    (True, {"extra_body": ENABLED}),
    ({"enabled": True, "effort": "high", "kwargs": {"reasoning_effort": "low"}},
     {"reasoning_effort": "high", "extra_body": ENABLED}),
    (ThinkingConfig(enabled=False, effort="high", kwargs={"temperature": 1}), {"extra_body": DISABLED}),
    ({"kwargs": {"extra_body": {"seed": 3}}}, {"extra_body": {"seed": 3, "thinking": {"type": "enabled"}}}),
    ({"kwargs": {"extra_body": {"thinking": {"type": "disabled", "x": 1}}}},
     {"extra_body": {"thinking": {"type": "disabled", "x": 1}}}),
], ids=["default", "on", "effort-wins", "off-ignores-options", "extra-body-kept", "callers-switch"])
def test_thinking_switch(thinking, config):
    inv = invoker(thinking=thinking)
    assert inv._builtin_config == config


def test_callers_extra_body_is_not_changed():
    given = ThinkingConfig(kwargs={"extra_body": {"seed": 3}})
    inv = invoker(thinking=given)
    inv.set_tools([WEATHER])
    assert given.kwargs == {"extra_body": {"seed": 3}}
    assert inv.thinking.kwargs == {"extra_body": {"seed": 3}}


def test_schema_becomes_a_forced_tool():
    inv = invoker(response_schema=Answer)
    schema = Answer.model_json_schema()
    assert inv._builtin_config == {
        "tools": [{"type": "function", "function": {"name": "Answer", "description": "Answer", "parameters": schema}}],
        "tool_choice": {"type": "function", "function": {"name": "Answer"}},
        "extra_body": DISABLED,
    }
    mine = invoker(response_schema={"title": "Plan", "type": "object"},
                   thinking={"kwargs": {"tool_choice": "auto"}})
    assert mine._builtin_config["tool_choice"] == "auto"
    assert mine._builtin_config["tools"][0]["function"]["parameters"] == {"title": "Plan", "type": "object"}


def test_schema_and_tools_exclude_each_other():
    message = "The `response_schema` parameter is not compatible with `tools`."
    with pytest.raises(ValueError, match=f"^{message}$"):
        invoker(response_schema=Answer, tools=[WEATHER])
    inv = invoker(response_schema=Answer)
    before = inv._builtin_config
    with pytest.raises(ValueError, match=f"^{message}$"):
        inv.set_tools([WEATHER])
    assert inv._builtin_config == before and inv.tools == []
    inv.clear_response_schema()
    inv.set_tools([WEATHER])
    assert inv._builtin_config["tools"][0]["function"]["name"] == "weather"
    assert "tool_choice" not in inv._builtin_config
    with pytest.raises(KeyError):
        invoker(response_schema={"type": "object"})


async def test_switch_and_forced_tool_reach_the_wire(server):
    route_reply(server, completion(None, tool_calls=[tool_call("c1", "Answer", '{"city": "Paris", "degrees": 21}')]))
    out = await invoker(response_schema=Answer, thinking=True).invoke("weather?")
    body = server.requests[-1].json()
    assert body["thinking"] == {"type": "enabled"} and "extra_body" not in body
    assert body["tool_choice"] == {"type": "function", "function": {"name": "Answer"}}
    assert out.structured_outputs == [Answer(city="Paris", degrees=21)] and out.tool_calls == []


# --- responses -------------------------------------------------------------------------


async def test_recorded_reasoning_reply(server):
    route_reply(server, recorded_reply("deepseek-reasoning.json"))
    out = await invoker(thinking=True).invoke("How many r in strawberry?")
    reply = recorded_reply("deepseek-reasoning.json")["choices"][0]["message"]
    assert items(out) == [("thinking", {"id": "", "thinking": reply["reasoning_content"], "type": "", "data": ""}),
                          ("text", reply["content"])]
    usage = out.token_usage
    assert (usage.input_tokens, usage.output_tokens) == (18, 345)
    assert usage.input_token_details.cached_tokens == 0 and usage.output_token_details.thinking_tokens == 315
    assert out.finish_details == {"finish_reason": "stop"}
    assert "provider" not in out.metadata


@pytest.mark.parametrize("name, cached, thinking", [("deepseek-reasoning", 0, 205), ("deepseek-tool-call", 320, 39)])
async def test_recorded_stream_matches_the_whole_reply(server, name, cached, thinking):
    route_reply(server, recorded_reply(f"{name}.json"))
    route_stream(server, recorded_chunks(f"{name}.chunks.txt"))
    inv = invoker(thinking=True)
    whole = await inv._invoke(HI, {}, None, False)
    streamer = Streamer()
    streamed = await inv._invoke(HI, {}, streamer, True)
    assert [t for t, _ in items(streamed)] == [t for t, _ in items(whole)]
    assert [c.name for c in streamed.tool_calls] == [c.name for c in whole.tool_calls]
    assert [c.args for c in streamed.tool_calls] == [c.args for c in whole.tool_calls]
    assert streamed.token_usage.input_token_details.cached_tokens == cached
    assert streamed.token_usage.output_token_details.thinking_tokens == thinking
    assert streamed.finish_details == whole.finish_details
    assert balanced(streamer.events) and streamer.events
    assert server.requests[-1].json()["stream_options"] == {"include_usage": True}


async def test_text_comes_from_the_content_alone(server):
    route_reply(server, completion('{"city": "Rome"}', refusal="no"))
    out = await invoker().invoke("hi")
    assert items(out) == [("text", '{"city": "Rome"}')]
    route_reply(server, completion(""), replace=True)
    assert (await invoker().invoke("hi")).outputs == []


async def test_tool_calls_without_configured_tools(server):
    route_reply(server, recorded_reply("deepseek-tool-call.json"))
    out = await invoker().invoke("weather in SF?")
    assert out.tool_calls == [ToolCall(id="call_00_9V0vrf86Pc9aelHCJMZqnJBo", name="weather",
                                       args={"location": "San Francisco"})]
    assert out.token_usage.input_token_details.cached_tokens == 320


async def test_schema_answers_one_structured_item_per_call(server):
    calls = [tool_call("a", "Answer", '{"city": "Oslo", "degrees": 3}'),
             tool_call("b", "Other", "{'city': 'Rome', 'degrees': 30,}")]  # mended by the repair parser
    route_reply(server, completion("Here you are.", tool_calls=calls))
    out = await invoker(response_schema=Answer).invoke("weather?")
    assert items(out) == [("text", "Here you are."), ("structured", {"city": "Oslo", "degrees": 3}),
                          ("structured", {"city": "Rome", "degrees": 30})]
    route_reply(server, completion(None, tool_calls=[tool_call("a", "Plan", '{"steps": 2}')]), replace=True)
    mapping = invoker(response_schema={"title": "Plan", "type": "object"})
    assert (await mapping.invoke("plan?")).structured_outputs == [{"steps": 2}]
    route_reply(server, completion(None, tool_calls=[tool_call("a", "Plan", "[1, 2]")]), replace=True)
    with pytest.raises(TypeError, match="^Expected structured_output to be a dictionary, got <class 'list'>"):
        await mapping._invoke(HI, {}, None, False)


@pytest.mark.parametrize("arguments, outcome", [("", {}), ("{}", {}), ("not json", ValueError)])
async def test_tool_call_arguments(server, arguments, outcome):
    route_reply(server, completion(None, tool_calls=[tool_call("a", "weather", arguments)]))
    inv = invoker(tools=[WEATHER])
    if outcome is ValueError:
        with pytest.raises(ValueError):
            await inv._invoke(HI, {}, None, False)
    else:
        assert (await inv._invoke(HI, {}, None, False)).tool_calls[0].args == outcome


@pytest.mark.parametrize("usage, expected", [
    ({"prompt_tokens": 9, "completion_tokens": 4, "completion_tokens_details": None}, (9, 4, 0, 0)),
    ({"prompt_tokens": 9, "completion_tokens": 4, "prompt_cache_hit_tokens": 5,
      "prompt_tokens_details": {"cached_tokens": 1}, "completion_tokens_details": {"reasoning_tokens": 3}},
     (9, 4, 5, 3)),
])
async def test_usage_counts(server, usage, expected):
    route_reply(server, completion("ok", usage=usage))
    u = (await invoker()._invoke(HI, {}, None, False)).token_usage
    assert (u.input_tokens, u.output_tokens, u.input_token_details.cached_tokens,
            u.output_token_details.thinking_tokens) == expected


async def test_usage_that_does_not_add_up_keeps_the_answer(server, caplog):
    usage = {"prompt_tokens": 4, "completion_tokens": 2, "prompt_cache_hit_tokens": 10}
    route_reply(server, completion("still here", usage=usage))
    with caplog.at_level(logging.WARNING):
        out = await invoker()._invoke(HI, {}, None, False)
    assert out.text == "still here" and out.token_usage is None
    reason = "Cached tokens (10) plus cache write tokens (0) cannot be greater than input tokens (4)."
    assert out.metadata == {"ravu.usage.status": "invalid", "ravu.usage.invalid_reason": reason}
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        f"Invalid token usage from 'deepseek/deepseek-reasoner': {reason}; "
        "returning the response without usage analytics."]


async def test_stream_usage_stays_invalid_once_marked(server):
    bad = {"prompt_tokens": 4, "completion_tokens": 2, "prompt_cache_hit_tokens": 10}
    good = {"prompt_tokens": 4, "completion_tokens": 2}
    route_stream(server, [chunk({"content": "a"}, usage=bad), chunk({"content": "b"}, finish_reason="stop"),
                          chunk(choices=[], usage=good)])
    out = await invoker()._invoke(HI, {}, Streamer(), True)
    assert out.text == "ab" and out.token_usage is None
    assert out.metadata["ravu.usage.status"] == "invalid" and out.finish_details == {"finish_reason": "stop"}


async def test_callers_extra_body_replaces_the_switch(server):
    route_reply(server, completion("ok"))
    await invoker(thinking=True).invoke("hi", hyperparameters={"extra_body": {"seed": 1}})
    body = server.requests[-1].json()
    assert body["seed"] == 1 and "thinking" not in body
