"""OpenAIChatCompletionsLMInvoker: complete chat completions as LMOutput."""

import json
import logging

import pytest
from fakes.openai_chat_completions import recorded_reply, reply
from openai.types.chat import ChatCompletion
from pydantic import BaseModel

from ravu_core.schema import Tool
from ravu_inference.lm_invoker import DeepSeekLMInvoker, OpenAIChatCompletionsLMInvoker
from ravu_inference.schema import ToolCall

WEATHER = Tool(name="weather", description="d",
               input_schema={"type": "object", "properties": {"location": {"type": "string"}}})


def parse(body, **kwargs):
    return OpenAIChatCompletionsLMInvoker("m", api_key="k", **kwargs)._process_standard_output(body)


def call(arguments, name="weather", id_="c1"):
    return {"id": id_, "type": "function", "function": {"name": name, "arguments": arguments}}


class Answer(BaseModel):
    city: str


@pytest.mark.parametrize("message, kwargs, expected", [
    ({"content": "hello"}, {}, [("text", "hello")]),
    ({"content": "x", "refusal": "no"}, {"response_schema": Answer}, [("text", "no")]),
    ({"content": ""}, {"response_schema": Answer}, []),
    ({"content": '{"city": "Oslo"'}, {"response_schema": Answer}, [("structured", Answer(city="Oslo"))]),
    ({"content": '{"city": "Oslo"}'}, {"response_schema": {"type": "object", "properties": {}}},
     [("structured", {"city": "Oslo"})]),
    ({"content": "a", "reasoning_content": "r1", "reasoning": "r2"}, {"thinking": True},
     [("thinking", "r1"), ("text", "a")]),
    ({"content": "a", "reasoning_content": "", "reasoning": "r2"}, {"thinking": True},
     [("thinking", "r2"), ("text", "a")]),
    ({"content": "a", "reasoning_content": "r1"}, {}, [("text", "a")]),
    ({"content": None, "tool_calls": [call('{"location": "Oslo"}')]}, {}, []),
    ({"content": None, "tool_calls": [call('{"location": "Oslo"}'), call("", id_="c2")]}, {"tools": [WEATHER]},
     [("tool_call", ToolCall(id="c1", name="weather", args={"location": "Oslo"})),
      ("tool_call", ToolCall(id="c2", name="weather", args={}))]),
], ids=["text", "refusal-wins", "empty-content", "repaired-structured", "mapping-schema", "reasoning-content-first",
        "reasoning-fallback", "thinking-off", "tools-off", "tool-calls"])
def test_message_parsing(message, kwargs, expected):
    out = parse(reply(message), **kwargs)
    got = [(o.type, o.output.thinking if o.type == "thinking" else o.output) for o in out.outputs]
    assert got == expected


def test_structured_answer_that_is_not_an_object_fails():
    with pytest.raises(TypeError, match="^Expected structured_output to be a dictionary, got <class 'list'>"):
        parse(reply({"content": "[1, 2]"}), response_schema=Answer)


def test_invalid_tool_arguments_fail():
    with pytest.raises(ValueError):
        parse(reply({"tool_calls": [call("{nope")]}), tools=[WEATHER])


def test_messages_may_be_missing_and_choices_empty():
    body = reply()
    body["choices"] = [{"index": 0, "message": None, "finish_reason": "stop"},
                       {"index": 1, "message": {"role": "assistant", "content": "second"}, "finish_reason": "length"}]
    out = parse(body)
    assert out.text == "second" and out.finish_details == {"finish_reason": "stop"}
    body = reply(usage={"prompt_tokens": 3, "completion_tokens": 1})
    body["choices"] = []
    out = parse(body)
    assert out.outputs == [] and out.token_usage.input_tokens == 3 and out.finish_details == {}
    # every reply has its list of choices: null is none at all
    body["choices"] = None
    with pytest.raises(Exception, match="The provider's reply holds no `choices`"):
        parse(body)


SCHEMA = {"type": "object", "properties": {
    "s": {"type": "string"},
    "arr": {"type": "array"},
    "opt": {"anyOf": [{"type": "string"}, {"type": "null"}]},
    "listed": {"type": ["string", "null"]},
    "obj": {"type": "object"},
    "num": {},
}}


@pytest.mark.parametrize("key, value, expected", [
    ("s", "[1]", "[1]"),
    ("arr", "[1]", [1]),
    ("opt", "7", "7"),
    ("listed", "7", "7"),
    ("obj", "{not json", "{not json"),
    ("num", "5", 5),
    ("unlisted", "true", "true"),
    ("arr", [1], [1]),
])
def test_tool_argument_normalisation(key, value, expected):
    tool = Tool(name="t", description="d", input_schema=SCHEMA)
    out = parse(reply({"tool_calls": [call(json.dumps({key: value}), name="t")]}), tools=[tool])
    assert out.tool_calls[0].args == {key: expected}


def test_calls_of_unknown_tools_keep_their_arguments():
    tool = Tool(name="t", description="d", input_schema=SCHEMA)
    out = parse(reply({"tool_calls": [call('{"arr": "[1]"}', name="other")]}), tools=[tool])
    assert out.tool_calls[0].args == {"arr": "[1]"}


@pytest.mark.parametrize("usage, cached, written, thinking", [
    ({"prompt_tokens": 10, "completion_tokens": 4}, 0, 0, 0),
    ({"prompt_tokens": 10, "completion_tokens": 4, "prompt_tokens_details": {"cached_tokens": 6, "cache_write_tokens": 2},
      "completion_tokens_details": {"reasoning_tokens": 3}}, 6, 2, 3),
    ({"prompt_tokens": 10, "completion_tokens": 4, "prompt_tokens_details": None,
      "completion_tokens_details": None}, 0, 0, 0),
])
def test_token_usage(usage, cached, written, thinking):
    out = parse(reply(usage=usage))
    u = out.token_usage
    assert (u.input_tokens, u.output_tokens) == (10, 4)
    assert (u.input_token_details.cached_tokens, u.input_token_details.cache_write_tokens) == (cached, written)
    assert u.output_token_details.thinking_tokens == thinking
    assert "ravu.usage.status" not in out.metadata


def test_invalid_usage_is_recorded_and_the_answer_kept(caplog):
    caplog.set_level(logging.WARNING)
    inv = OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url="http://127.0.0.1:1/v1")
    body = reply(usage={"prompt_tokens": 12, "completion_tokens": 1, "is_byok": True,
                        "prompt_tokens_details": {"cached_tokens": 10, "cache_write_tokens": 5}})
    out = inv._process_standard_output(body)
    assert out.text == "hi" and out.token_usage is None
    reason = "Cached tokens (10) plus cache write tokens (5) cannot be greater than input tokens (12)."
    assert out.metadata["ravu.usage.status"] == "invalid"
    assert out.metadata["ravu.usage.invalid_reason"] == reason
    assert out.metadata["is_byok"] is True
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"Invalid token usage from 'openai-chat-completions/http://127.0.0.1:1/v1:m': {reason}; "
                        "returning the response without usage analytics."]
    # Later usage of the same output is ignored; finish reason and provider still count.
    later = reply(finish_reason="length", usage={"prompt_tokens": 1, "completion_tokens": 1, "is_byok": False},
                  provider="Groq")
    inv._process_analytics(later, out)
    assert out.token_usage is None and out.metadata["is_byok"] is True
    assert out.finish_details == {"finish_reason": "length"} and out.metadata["provider"] == "Groq"


def test_recorded_xai_usage_counts_reasoning_apart_and_is_invalid():
    out = parse(recorded_reply("xai-tool-call.json"), tools=[Tool(name="weather", description="d", input_schema={})])
    assert out.token_usage is None and out.metadata["ravu.usage.status"] == "invalid"
    assert out.tool_calls[0].args == {"location": "San Francisco"}


@pytest.mark.parametrize("is_byok, expected", [(False, False), ("yes", None), (None, None)])
def test_byok_flag_only_as_a_boolean(is_byok, expected):
    out = parse(reply(usage={"prompt_tokens": 1, "completion_tokens": 1, "is_byok": is_byok}))
    assert out.metadata.get("is_byok", None) is expected


@pytest.mark.parametrize("error, message, code, status", [
    ({"message": "slow down", "code": 429}, "slow down", 429, 429),
    ({"code": "502"}, "The model provider reported an error in the response.", "502", 502),
    # a code of another type than a text or a whole number is named, not passed on: no status
    ({"message": "odd", "code": True},
     "odd (The provider's reply holds a boolean at `error.code`, where a text or a whole number belongs: 'true')",
     None, None),
    ("upstream exploded", "upstream exploded", None, None),
])
def test_embedded_errors_raise(error, message, code, status):
    with pytest.raises(Exception) as info:
        parse(reply(error=error))
    assert str(info.value) == message
    assert info.value.code == code and info.value.status_code == status


@pytest.mark.parametrize("error", [{}, None, ""])
def test_empty_embedded_errors_pass(error):
    assert parse(reply(error=error)).text == "hi"


def test_overridden_steps_get_wire_objects():
    seen = []

    class Custom(OpenAIChatCompletionsLMInvoker):
        def _process_text(self, message, output):
            seen.append(message.content)
            output.add_text(message.content.upper())

        def _process_citations(self, response, output):
            seen.append(response.id)

    out = Custom("m", api_key="k")._process_standard_output(reply({"content": "abc"}))
    assert out.text == "ABC" and seen == ["abc", "chatcmpl-1"]


CUSTOM_CALL = {"id": "call_1", "type": "custom", "custom": {"name": "noop", "input": "x"}}


@pytest.mark.parametrize("calls", [
    [CUSTOM_CALL, call('{"location": "Oslo"}', id_="c2")],
    [{"id": "call_1", "type": "function", "function": {"name": None, "arguments": "{}"}},
     call('{"location": "Oslo"}', id_="c2")],
    [{"id": "call_1", "type": "function"}, call('{"location": "Oslo"}', id_="c2")],
], ids=["custom", "no-name", "no-function"])
@pytest.mark.parametrize("cls", [OpenAIChatCompletionsLMInvoker, DeepSeekLMInvoker])
def test_a_call_that_is_no_function_call_costs_itself_with_a_warning(caplog, cls, calls):
    caplog.set_level(logging.WARNING)
    body = reply({"content": "Calling.", "tool_calls": calls})
    if calls[0] is CUSTOM_CALL:  # a reply the provider's own types hold
        assert ChatCompletion.model_validate(body).choices[0].message.tool_calls[0].custom.name == "noop"
    out = cls("m", api_key="k", tools=[WEATHER])._process_standard_output(body)
    assert out.text == "Calling."
    assert out.tool_calls == [ToolCall(id="c2", name="weather", args={"location": "Oslo"})]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and warnings[0].startswith("Passed over a tool call")


# What the subclasses read through the shared steps is held to the reply's types as well: a member
# of another type is the provider's fault, named by its path (a call that is no object, too, is no
# call passed over).
@pytest.mark.parametrize("message, path, found", [
    ({"content": "a", "reasoning_content": 5}, "choices.message.reasoning_content", "a number"),
    ({"content": "a", "reasoning_content": "", "reasoning": ["r"]}, "choices.message.reasoning", "a list"),
    ({"content": None, "tool_calls": ["call_1", call('{"location": "Oslo"}', id_="c2")]},
     "choices.message.tool_calls", "a text"),
    ({"content": None, "tool_calls": [call("{}", name=7)]}, "choices.message.tool_calls.function.name", "a number"),
], ids=["reasoning-content", "reasoning", "call-a-text", "call-name"])
@pytest.mark.parametrize("cls", [OpenAIChatCompletionsLMInvoker, DeepSeekLMInvoker])
def test_a_member_of_another_type_is_the_providers_fault(cls, message, path, found):
    with pytest.raises(Exception, match=f"holds {found} at `{path}`, where (a text|an object) belongs"):
        cls("m", api_key="k", tools=[WEATHER], thinking=True)._process_standard_output(reply(message))
