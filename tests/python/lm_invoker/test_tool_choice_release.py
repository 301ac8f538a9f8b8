"""After a turn of tools, the loop's later model calls send no tool choice that forces a call:
a model that obeys "required" would otherwise call a tool on every turn and never answer."""

import json

import pytest
from ravu_core import Tool

from fakes import anthropic as fa
from fakes import google_genai as fg
from fakes import openai_chat_completions as fc
from fakes import openai_responses as fr
from fakes import xai_grpc as fx
from fakes.bedrock import KEY_ID, SECRET, FakeBedrock
from fakes.http_server import FakeServer
from fakes.scripted_lm_invoker import output
from ravu_inference.lm_invoker import (AnthropicLMInvoker, BedrockLMInvoker, GoogleLMInvoker,
                                       OpenAIChatCompletionsLMInvoker, OpenAILMInvoker, XAILMInvoker)
from ravu_inference.schema import ToolCall


async def weather(city: str) -> str:
    """Weather of a city."""
    return f"sunny in {city}"


WEATHER = Tool.from_function(weather)
BEDROCK_TOOLS = [{"toolSpec": {"name": "weather", "description": "Weather of a city.",
                               "inputSchema": {"json": WEATHER.input_schema}}}]


# --- which choices are released, on the loop's own configuration ---------------------------


@pytest.mark.parametrize("config, released", [
    ({"tool_choice": "required"}, {}),
    ({"tool_choice": "any", "temperature": 0}, {"temperature": 0}),
    ({"tool_choice": "weather"}, {}),  # LangChain: a tool named by itself
    ({"tool_choice": True}, {}),
    ({"tool_choice": {"type": "function", "function": {"name": "weather"}}}, {}),
    ({"tool_choice": {"type": "function", "name": "weather"}}, {}),
    ({"tool_choice": {"type": "allowed_tools", "mode": "required", "tools": []}}, {}),
    ({"tool_choice": {"type": "allowed_tools", "allowed_tools": {"mode": "required", "tools": []}}}, {}),
    ({"tool_choice": {"type": "any", "disable_parallel_tool_use": True}}, {}),
    ({"tool_choice": {"type": "tool", "name": "weather"}}, {}),
    ({"tool_choice": {"type": "file_search"}}, {}),
    ({"tool_choice": {"mode": "TOOL_MODE_REQUIRED"}}, {}),
    ({"tool_choice": {"function_name": "weather"}}, {}),
    ({"tool_config": {"function_calling_config": {"mode": "ANY", "allowed_function_names": ["weather"]}}}, {}),
    ({"tool_config": {"function_calling_config": {"mode": "any"}, "retrieval_config": {"language_code": "en"}}},
     {"tool_config": {"retrieval_config": {"language_code": "en"}}}),
    ({"toolConfig": {"tools": BEDROCK_TOOLS, "toolChoice": {"any": {}}}}, {"toolConfig": {"tools": BEDROCK_TOOLS}}),
    ({"toolConfig": {"tools": BEDROCK_TOOLS, "toolChoice": {"tool": {"name": "weather"}}}},
     {"toolConfig": {"tools": BEDROCK_TOOLS}}),
])
async def test_forcing_choices_are_released_after_a_turn(make, config, released):
    first = output(tool_calls=[ToolCall(id="1", name="weather", args={"city": "Oslo"})])
    inv = make(tools=[WEATHER], script=[first, output("done")])
    caller = json.loads(json.dumps(config))
    result = await inv.invoke("weather?", hyperparameters=caller, max_calls=3)
    assert result.text == "done"
    assert inv.calls[0]["config"] == config  # the first call carries the caller's choice
    assert inv.calls[1]["config"] == released
    assert caller == config  # the caller's mapping is left as it was


@pytest.mark.parametrize("config", [
    {"tool_choice": "auto"},
    {"tool_choice": "none"},
    {"tool_choice": {"type": "auto", "disable_parallel_tool_use": True}},
    {"tool_choice": {"type": "allowed_tools", "mode": "auto", "tools": []}},
    {"tool_choice": {"mode": "TOOL_MODE_AUTO"}},
    {"tool_config": {"function_calling_config": {"mode": "AUTO"}}},
    {"toolConfig": {"tools": BEDROCK_TOOLS, "toolChoice": {"auto": {}}}},
    {"temperature": 0.5},
])
async def test_choices_that_force_nothing_stay(make, config):
    first = output(tool_calls=[ToolCall(id="1", name="weather", args={"city": "Oslo"})])
    inv = make(tools=[WEATHER], script=[first, output("done")])
    await inv.invoke("weather?", hyperparameters=config, max_calls=2)
    assert inv.calls[1]["config"] is inv.calls[0]["config"]


async def test_the_first_call_of_a_loop_is_forced_and_every_later_one_is_not(make):
    call = ToolCall(id="1", name="weather", args={"city": "Oslo"})
    inv = make(tools=[WEATHER], script=[output(tool_calls=[call]), output(tool_calls=[call]), output("done")])
    await inv.invoke("weather?", hyperparameters={"tool_choice": "required"}, max_calls=3)
    assert [c["config"].get("tool_choice") for c in inv.calls] == ["required", None, None]


# --- the second request on the wire, per provider family -------------------------------------


def chat_completions(server):
    call = {"id": "c1", "type": "function", "function": {"name": "weather", "arguments": '{"city": "Oslo"}'}}
    fc.route_reply(server, fc.reply({"role": "assistant", "content": None, "tool_calls": [call]},
                                    finish_reason="tool_calls"))
    fc.route_reply(server, fc.reply({"content": "Sunny."}))
    return OpenAIChatCompletionsLMInvoker("m", api_key="sk-test", base_url=server.url + "/v1", tools=[WEATHER])


def responses(server):
    call = {"type": "function_call", "id": "fc_1", "call_id": "c1", "name": "weather",
            "arguments": '{"city": "Oslo"}', "status": "completed"}
    fr.route_reply(server, fr.minimal_reply(output=[call]))
    fr.route_reply(server, fr.minimal_reply("Sunny."))
    return OpenAILMInvoker("gpt-test", api_key="sk-test", base_url=server.url + "/v1", tools=[WEATHER])


def anthropic(server):
    use = {"type": "tool_use", "id": "tu1", "name": "weather", "input": {"city": "Oslo"}}
    fa.route_reply(server, fa.minimal_reply(content=[use], stop_reason="tool_use"))
    fa.route_reply(server, fa.minimal_reply("Sunny."))
    return AnthropicLMInvoker("claude-test", api_key="sk-ant", model_kwargs={"base_url": server.url},
                              tools=[WEATHER])


def google(server):
    fg.route_reply(server, fg.reply({"functionCall": {"name": "weather", "args": {"city": "Oslo"}}}))
    fg.route_reply(server, fg.reply({"text": "Sunny."}))
    inv = GoogleLMInvoker(fg.MODEL, api_key="g-key", tools=[WEATHER])
    inv.client_params["http_options"]["base_url"] = server.url
    return inv


def bedrock(server):
    usage = {"inputTokens": 1, "outputTokens": 1, "totalTokens": 2}
    use = {"toolUse": {"toolUseId": "tu1", "name": "weather", "input": {"city": "Oslo"}}}
    server.reply("converse", {"output": {"message": {"role": "assistant", "content": [use]}},
                              "stopReason": "tool_use", "usage": usage})
    server.reply("converse", {"output": {"message": {"role": "assistant", "content": [{"text": "Sunny."}]}},
                              "stopReason": "end_turn", "usage": usage})
    return BedrockLMInvoker("us.anthropic.claude-3-5-sonnet-20240620-v1:0", KEY_ID, SECRET,
                            model_kwargs={"endpoint_url": server.url}, tools=[WEATHER])


def xai(server):
    server.script("GetCompletion",
                  fx.Reply([fx.completion("", tool_calls=[fx.function_call("c1", "weather", '{"city": "Oslo"}')])]),
                  fx.Reply([fx.completion("Sunny.")]))
    return XAILMInvoker("grok-test", api_key="sk-secret",
                        model_kwargs={"api_host": server.host, "use_insecure_channel": True}, tools=[WEATHER])


def json_field(name):
    return lambda server, i: server.requests[i].json().get(name)


def bedrock_choice(server, i):
    return server.requests[i].json()["toolConfig"].get("toolChoice")


def google_choice(server, i):
    return server.requests[i].json().get("toolConfig")


def xai_choice(server, i):
    request = server.received[i].request
    return request.tool_choice.mode if request.HasField("tool_choice") else None


# family, invoker, the caller's forcing hyperparameters, what the first request sends, and
# how a request's tool choice is read (None: none sent, the provider's default applies).
FAMILIES = {
    "chat completions": (chat_completions, {"tool_choice": "required"}, "required", json_field("tool_choice")),
    "chat completions, a named function": (
        chat_completions, {"tool_choice": {"type": "function", "function": {"name": "weather"}}},
        {"type": "function", "function": {"name": "weather"}}, json_field("tool_choice")),
    "responses": (responses, {"tool_choice": {"type": "function", "name": "weather"}},
                  {"type": "function", "name": "weather"}, json_field("tool_choice")),
    "anthropic": (anthropic, {"tool_choice": {"type": "any"}}, {"type": "any"}, json_field("tool_choice")),
    "anthropic, a named tool": (anthropic, {"tool_choice": {"type": "tool", "name": "weather"}},
                                {"type": "tool", "name": "weather"}, json_field("tool_choice")),
    "google": (google, {"tool_config": {"function_calling_config": {"mode": "ANY"}}},
               {"functionCallingConfig": {"mode": "ANY"}}, google_choice),
    "bedrock": (bedrock, {"toolConfig": {"tools": BEDROCK_TOOLS, "toolChoice": {"any": {}}}}, {"any": {}},
                bedrock_choice),
    "xai": (xai, {"tool_choice": "required"}, fx.chat_pb2.TOOL_MODE_REQUIRED, xai_choice),
}


@pytest.mark.parametrize("family", list(FAMILIES))
async def test_second_request_on_the_wire_forces_no_tool(family, aws_env):
    build, hyperparameters, forced, choice_of = FAMILIES[family]
    server = await {"bedrock": FakeBedrock, "xai": fx.FakeXAI}.get(build.__name__, FakeServer)().start()
    try:
        inv = build(server)
        result = await inv.invoke("Weather in Oslo?", hyperparameters=hyperparameters, max_calls=2)
        assert result.text == "Sunny."
        assert choice_of(server, 0) == forced
        assert choice_of(server, 1) is None
    finally:
        await server.stop()
