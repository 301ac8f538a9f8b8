"""The invokers end to end against a real model (SmolLM2-135M-Instruct on llama.cpp).
The answers' wording is the model's: only shapes, event order, usage and parsed
structures are checked."""

import asyncio

import pydantic
import pytest
from ravu_core import EventEmitter, EventType, Tool

import local_model
from ravu_inference.exceptions import ContextOverflowError, ProviderAuthError
from ravu_inference.schema import Message, ToolCall


class Person(pydantic.BaseModel):
    name: str
    age: int


def responses(server, **kwargs):
    return local_model.responses_invoker(server, **kwargs)


INVOKERS = [pytest.param(responses, {"max_output_tokens": 16}, id="responses"),
            pytest.param(local_model.chat_invoker, {"max_tokens": 16}, id="chat")]


def assert_usage(out, max_output=None):
    usage = out.token_usage
    assert usage.input_tokens > 0 and usage.output_tokens > 0
    if max_output is not None:
        assert usage.output_tokens <= max_output


@pytest.mark.parametrize("make, limit", INVOKERS)
async def test_plain_answer(local_server, make, limit):
    out = await make(local_server, default_hyperparameters=limit).invoke("Name a colour.")
    assert out.text.strip() and not out.tool_calls
    assert_usage(out, max_output=next(iter(limit.values())))
    assert out.duration > 0


@pytest.mark.parametrize("make, limit", INVOKERS)
async def test_streamed_answer_arrives_in_order(local_server, make, limit):
    events = []
    out = await make(local_server, default_hyperparameters=limit).invoke(
        "Name a colour.", event_emitter=EventEmitter([events.append]))
    types = [e.type for e in events]
    assert types[0] == "response_start" and types[-1] == "response_end"
    chunks = [e.value for e in events if e.type == EventType.RESPONSE]
    assert len(chunks) > 1 and "".join(chunks) == out.text
    assert len({e.id for e in events}) == 1
    assert_usage(out)


@pytest.mark.parametrize("make, limit", INVOKERS)
async def test_structured_answer(local_server, make, limit):
    out = await make(local_server, response_schema=Person).invoke("Describe a person with a name and an age.")
    assert isinstance(out.structured_output, Person)
    assert_usage(out)


@pytest.mark.parametrize("make, limit", INVOKERS)
async def test_tool_loop_runs_the_model_s_tool_call(local_server, make, limit):
    ran = []

    def get_weather(city: str) -> str:
        """Tells the weather of a city."""
        ran.append(city)
        return "Sunny."

    invoker = make(local_server, tools=[Tool.from_function(get_weather)],
                   default_hyperparameters={**limit, **{next(iter(limit)): 48}})
    question = [Message.user("What is the weather in Paris?"), Message.assistant("<tool_call>\n")]
    first = await invoker.invoke(question, hyperparameters={"tool_choice": "required"})
    assert first.tool_calls and all(isinstance(c, ToolCall) and c.name == "get_weather" for c in first.tool_calls)
    assert all(isinstance(c.args.get("city"), str) for c in first.tool_calls)
    assert ran == []

    out = await invoker.invoke(question, hyperparameters={"tool_choice": "required"}, max_calls=2)
    assert len(ran) == len(first.tool_calls) and all(isinstance(city, str) for city in ran)
    # Usage adds up over both model calls: the second one read the tool results.
    assert out.token_usage.input_tokens > first.token_usage.input_tokens


@pytest.mark.parametrize("make, limit", INVOKERS)
async def test_request_over_the_context_window(local_server, make, limit):
    with pytest.raises(ContextOverflowError):
        await make(local_server, default_hyperparameters=limit).invoke(
            "hello world " * (local_model.CONTEXT_TOKENS + 100))


@pytest.mark.parametrize("make, limit", INVOKERS)
async def test_wrong_api_key(local_server, make, limit):
    invoker = make(local_server, api_key="sk-wrong", default_hyperparameters=limit)
    with pytest.raises(ProviderAuthError) as raised:
        await invoker.invoke("Name a colour.")
    assert "sk-wrong" not in str(raised.value) and local_server.api_key not in str(raised.value)


@pytest.mark.parametrize("make, limit", INVOKERS)
async def test_stream_closed_early_by_the_caller(local_server, make, limit):
    invoker = make(local_server, default_hyperparameters={next(iter(limit)): 200})
    first = asyncio.Event()

    def on_event(event):
        if event.type == EventType.RESPONSE:
            first.set()

    task = asyncio.create_task(invoker.invoke("Tell me a long story.", event_emitter=EventEmitter([on_event])))
    await asyncio.wait_for(first.wait(), 60)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    # The server and the invoker's client carry on after the caller left the stream.
    out = await invoker.invoke("Name a colour.", hyperparameters=limit)
    assert out.text.strip()
    assert_usage(out)


def test_launcher_ends_with_its_parent_s_stdin():
    server = local_model.start_local_model(threads=1)
    server.process.stdin.close()
    assert server.process.wait(timeout=20) == 0


@pytest.mark.parametrize("value", ["0", "-1", "two", "1.5"])
def test_thread_setting_must_be_a_positive_count(monkeypatch, value):
    monkeypatch.setenv(local_model.THREADS_ENV, value)
    with pytest.raises(ValueError, match=local_model.THREADS_ENV):
        local_model.threads_setting()
