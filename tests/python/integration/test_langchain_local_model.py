"""LangChainLMInvoker end to end: langchain-openai's ChatOpenAI, given as an object and
loaded by class path, against the local model's Chat Completions endpoint. Only shapes
are checked, never the model's wording."""

import pydantic
import pytest
from langchain_openai import ChatOpenAI
from ravu_core import EventEmitter, EventType, Tool

from ravu_inference.exceptions import ProviderAuthError
from ravu_inference.lm_invoker import LangChainLMInvoker
from ravu_inference.schema import Message, ToolCall


class Person(pydantic.BaseModel):
    name: str
    age: int


def given(server, api_key=None, **kwargs):
    model = ChatOpenAI(model=server.model, base_url=server.base_url, api_key=api_key or server.api_key,
                       max_retries=0)
    return LangChainLMInvoker(model=model, **kwargs)


def loaded(server, api_key=None, **kwargs):
    return LangChainLMInvoker(model_class_path="langchain_openai.ChatOpenAI", model_name=server.model,
                              model_kwargs={"base_url": server.base_url, "api_key": api_key or server.api_key},
                              **kwargs)


MAKERS = [pytest.param(given, id="given"), pytest.param(loaded, id="loaded")]
LIMIT = {"max_tokens": 16}


@pytest.mark.parametrize("make", MAKERS)
async def test_plain_and_streamed_answers(local_server, make):
    invoker = make(local_server, default_hyperparameters=LIMIT)
    assert invoker.model_id == f"langchain/langchain_openai.ChatOpenAI:{local_server.model}"
    out = await invoker.invoke("Name a colour.")
    assert out.text.strip() and out.token_usage.input_tokens > 0
    assert out.finish_details["finish_reason"] in ("stop", "length")

    events = []
    out = await invoker.invoke("Name a colour.", event_emitter=EventEmitter([events.append]))
    types = [e.type for e in events]
    assert types[0] == "response_start" and types[-1] == "response_end" and len({e.id for e in events}) == 1
    chunks = [e.value for e in events if e.type == EventType.RESPONSE]
    assert len(chunks) > 1 and "".join(chunks) == out.text
    assert out.token_usage.output_tokens > 0


async def test_structured_answer(local_server):
    out = await loaded(local_server, response_schema=Person).invoke("Describe a person with a name and an age.")
    assert isinstance(out.structured_output, Person) and out.token_usage.input_tokens > 0


async def test_tool_loop_sends_the_tool_message_back(local_server):
    ran = []

    def get_weather(city: str) -> str:
        """Tells the weather of a city."""
        ran.append(city)
        return "Sunny."

    invoker = given(local_server, tools=[Tool.from_function(get_weather)], default_hyperparameters={"max_tokens": 48})
    question = [Message.user("What is the weather in Paris?"), Message.assistant("<tool_call>\n")]
    first = await invoker.invoke(question, hyperparameters={"tool_choice": "required"})
    assert first.tool_calls and all(isinstance(c, ToolCall) and c.name == "get_weather" for c in first.tool_calls)
    out = await invoker.invoke(question, hyperparameters={"tool_choice": "required"}, max_calls=2)
    assert len(ran) == len(first.tool_calls) and all(isinstance(city, str) for city in ran)
    assert out.token_usage.input_tokens > first.token_usage.input_tokens


async def test_wrong_key_is_an_auth_error(local_server):
    with pytest.raises(ProviderAuthError) as raised:
        await given(local_server, api_key="sk-wrong", default_hyperparameters=LIMIT).invoke("Name a colour.")
    assert "sk-wrong" not in str(raised.value) and local_server.api_key not in str(raised.value)
