import asyncio

import pydantic
import pytest
from ravu_core import Tool

from fakes.scripted_lm_invoker import output
from ravu_inference.lm_invoker.lm_invoker import OutputType
from ravu_inference.observability.tracing import SpanAttribute
from ravu_inference.schema import (LMOutput, Message, MessageRole, Thinking, TokenUsage,
                                   ToolCall, ToolResult)


def call(name, id, **args):
    return ToolCall(id=id, name=name, args=args)


def usage(input_tokens, output_tokens=1):
    return TokenUsage(input_tokens=input_tokens, output_tokens=output_tokens)


def make_tools(log):
    async def slow(x):
        await asyncio.sleep(0.02)
        log.append(("slow", x))
        return f"slow {x}"

    async def fast(x):
        log.append(("fast", x))
        return 42

    return [Tool.from_function(slow), Tool.from_function(fast)]


async def test_default_max_calls_runs_no_tool(make):
    log = []
    first = output(tool_calls=[call("fast", "1", x=1), call("slow", "2", x=2)])
    inv = make(tools=make_tools(log), script=[first])
    result = await inv.invoke("hi")
    assert result is first and len(result.tool_calls) == 2 and log == []


async def test_tools_run_concurrently_and_results_keep_call_order(make, spans):
    log = []
    turn = LMOutput(outputs=[])
    turn.add_thinking(Thinking(thinking="plan"))
    turn.add_text("calling")
    turn.add_citation(__import__("ravu_core").Chunk(content="c"))
    turn.add_tool_call(call("slow", "a", x=1))
    turn.add_tool_call(call("fast", "b", x=2))
    inv = make(tools=make_tools(log), script=[turn, output("done")])
    caller = [Message.user("hi")]
    result = await inv.invoke(caller, max_calls=3)
    assert result.text == "done"
    assert log == [("fast", 2), ("slow", 1)]
    sent = [m for _, m in inv.calls[1]["messages"]]
    assert sent[0] == Message.user("hi")
    assert sent[1].role == MessageRole.ASSISTANT
    assert sent[1].contents == [Thinking(thinking="plan"), "calling", call("slow", "a", x=1),
                                call("fast", "b", x=2)]
    assert sent[2:] == [Message.user([ToolResult(id="a", output="slow 1")]),
                        Message.user([ToolResult(id="b", output="42")])]
    assert caller == [Message.user("hi")]
    assert len(spans()) == 2
    assert inv.calls[0]["config"] is inv.calls[1]["config"]


async def test_budget_spent_returns_unrun_calls(make, spans):
    log = []
    again = [output(tool_calls=[call("fast", str(i), x=i)]) for i in range(3)]
    inv = make(tools=make_tools(log), script=again)
    result = await inv.invoke("hi", max_calls=3)
    assert len(inv.calls) == 3 and len(log) == 2
    assert result.tool_calls == [call("fast", "2", x=2)]
    assert len(spans()) == 3


async def test_unknown_tool(make):
    inv = make(script=[output(tool_calls=[call("get_weather", "1")])])
    with pytest.raises(ValueError, match=r"^Tool 'get_weather' not found in the tool dictionary\.$"):
        await inv.invoke("hi", max_calls=2)


async def test_tool_failure_ends_the_invocation(make):
    async def broken():
        raise KeyError("boom")

    inv = make(tools=[Tool.from_function(broken)],
               script=[output(tool_calls=[call("broken", "1")]), output("never")])
    with pytest.raises(KeyError):
        await inv.invoke("hi", max_calls=2)
    assert len(inv.calls) == 1


@pytest.mark.parametrize("second, expected", [(usage(5), 15), (None, None)])
async def test_usage_is_summed(make, second, expected):
    log = []
    inv = make(tools=make_tools(log),
               script=[output(tool_calls=[call("fast", "1", x=1)], usage=usage(10)),
                       output("done", usage=second)])
    result = await inv.invoke("hi", max_calls=2)
    assert (result.token_usage and result.token_usage.input_tokens) == expected


@pytest.mark.parametrize("own_reason, reason", [(None, "first"), ("mine", "mine")])
async def test_invalid_usage_is_carried_forward(make, spans, own_reason, reason):
    log = []
    marked = {SpanAttribute.USAGE_STATUS: OutputType.INVALID,
              SpanAttribute.USAGE_INVALID_REASON: "first"}
    last_meta = {SpanAttribute.USAGE_INVALID_REASON: own_reason} if own_reason else None
    inv = make(tools=make_tools(log),
               script=[output(tool_calls=[call("fast", "1", x=1)], usage=usage(10),
                              metadata=marked),
                       output(tool_calls=[call("fast", "2", x=2)], usage=usage(5)),
                       output("done", usage=usage(1), metadata=last_meta)])
    result = await inv.invoke("hi", max_calls=3)
    assert result.token_usage is None
    assert result.metadata[SpanAttribute.USAGE_STATUS] == "invalid"
    assert result.metadata[SpanAttribute.USAGE_INVALID_REASON] == reason
    # Each span records its own call's usage, never the running sum.
    assert spans()[1].attributes["gen_ai.usage.input_tokens"] == 5


class Weather(pydantic.BaseModel):
    city: str


async def test_structured_output_through_a_response_schema(make):
    inv = make(response_schema=Weather)
    assert inv._extract_structured_output({"city": "Oslo"}) == Weather(city="Oslo")
    with pytest.raises(pydantic.ValidationError):
        inv._extract_structured_output({"town": "Oslo"})
    with pytest.raises(TypeError, match=r"^Expected structured_output to be a dictionary, got <class 'list'>$"):
        inv._extract_structured_output([])
    mapping = {"city": "Oslo"}
    assert make(response_schema={"type": "object"})._extract_structured_output(mapping) is mapping
    assert make()._extract_structured_output(mapping) is mapping


async def test_structured_output_through_a_schema_tool(make):
    inv = make(response_schema=Weather)
    tool = inv._create_response_schema_tool(inv.response_schema)
    answer = output(tool_calls=[ToolCall(id="1", name=tool.name, args={"city": "Oslo"})])
    inv.script = [answer]
    result = await inv.invoke("weather?")
    assert inv._extract_structured_output(result.tool_calls[0].args) == Weather(city="Oslo")
