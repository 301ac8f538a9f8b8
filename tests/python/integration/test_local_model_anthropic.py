"""AnthropicLMInvoker end to end against the real local model, through llama.cpp's
`/v1/messages`. Only shapes, event order, usage and parsed structures are checked."""

import asyncio
import logging

import pydantic
import pytest
from ravu_core import EventEmitter, EventType, Tool

from ravu_inference.exceptions import ModelNotFoundError, ProviderAuthError
from ravu_inference.lm_invoker import AnthropicLMInvoker
from ravu_inference.schema import Message, ToolCall


class Person(pydantic.BaseModel):
    name: str
    age: int


def make(server, api_key=None, **kwargs):
    root = server.base_url.removesuffix("/v1")
    kwargs.setdefault("default_hyperparameters", {"max_tokens": 16})
    return AnthropicLMInvoker(server.model, api_key=api_key or server.api_key, model_kwargs={"base_url": root},
                              **kwargs)


def assert_usage(out):
    assert out.token_usage.input_tokens > 0 and out.token_usage.output_tokens > 0
    assert out.finish_details["stop_reason"] in {"end_turn", "max_tokens", "tool_use"}


async def test_plain_answer(local_server):
    out = await make(local_server).invoke("Name a colour.")
    assert out.text.strip() and not out.tool_calls
    assert_usage(out)
    assert out.token_usage.output_tokens <= 16


async def test_streamed_answer_arrives_in_order(local_server):
    events = []
    out = await make(local_server).invoke("Name a colour.", event_emitter=EventEmitter([events.append]))
    types = [e.type for e in events]
    assert types[0] == "response_start" and types[-1] == "response_end"
    chunks = [e.value for e in events if e.type == EventType.RESPONSE]
    assert len(chunks) > 1 and "".join(chunks) == out.text
    assert len({e.id for e in events}) == 1
    assert_usage(out)


async def test_structured_answer_through_the_schema_tool(local_server):
    # llama.cpp forces no named tool ("any" forces the only one there is), and this small
    # model may leave the arguments out: the schema is a mapping, so the answer is the
    # tool's input as it came.
    invoker = make(local_server, response_schema=Person.model_json_schema(),
                   default_hyperparameters={"max_tokens": 48, "tool_choice": {"type": "any"}})
    out = await invoker.invoke([Message.user("Describe a person with a name and an age."),
                                Message.assistant("<tool_call>\n")])
    assert isinstance(out.structured_output, dict) and not out.tool_calls
    assert_usage(out)


async def test_tool_loop_runs_the_model_s_tool_call(local_server):
    ran = []

    def get_weather(city: str = "") -> str:
        """Tells the weather of a city."""
        ran.append(city)
        return "Sunny."

    invoker = make(local_server, tools=[Tool.from_function(get_weather)], default_hyperparameters={"max_tokens": 48})
    question = [Message.user("What is the weather in Paris?"), Message.assistant("<tool_call>\n")]
    force = {"tool_choice": {"type": "any"}, "max_tokens": 48}
    first = await invoker.invoke(question, hyperparameters=force)
    assert first.tool_calls and all(isinstance(c, ToolCall) and c.name == "get_weather" for c in first.tool_calls)
    assert ran == []
    out = await invoker.invoke(question, hyperparameters=force, max_calls=2)
    assert len(ran) == len(first.tool_calls)
    assert out.token_usage.input_tokens > first.token_usage.input_tokens


async def test_count_and_the_probe_fallback(local_server, caplog):
    invoker = make(local_server)
    assert await invoker.count_input_tokens("Name a colour.") > 0
    with caplog.at_level(logging.WARNING):
        thinking = make(local_server, thinking=True)
    # The server has no model records: budgeted thinking, and no context window.
    assert "Failed to check model adaptive thinking support" in caplog.text
    assert thinking._builtin_config["thinking"] == {"type": "enabled", "budget_tokens": 1024}
    with pytest.raises(ModelNotFoundError):
        await invoker.get_context_window()


async def test_wrong_api_key(local_server):
    with pytest.raises(ProviderAuthError) as raised:
        await make(local_server, api_key="sk-wrong").invoke("Name a colour.")
    assert "sk-wrong" not in str(raised.value) and local_server.api_key not in str(raised.value)


async def test_stream_closed_early_by_the_caller(local_server):
    invoker = make(local_server, default_hyperparameters={"max_tokens": 200})
    first = asyncio.Event()

    def on_event(event):
        if event.type == EventType.RESPONSE:
            first.set()

    task = asyncio.create_task(invoker.invoke("Tell me a long story.", event_emitter=EventEmitter([on_event])))
    await asyncio.wait_for(first.wait(), 60)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    out = await invoker.invoke("Name a colour.", hyperparameters={"max_tokens": 16})
    assert out.text.strip()
