"""The README's examples as one typed program, for mypy --strict against the stubs.

It is checked, never run (the examples themselves run in tests/python/integration).
`assert_type` fails the check when a type the examples rely on is lost to `Any`.
"""

import os
from typing import Any, assert_type

from pydantic import BaseModel
from ravu_core import Event, EventEmitter, EventType, Tool, main
from ravu_core.retry import RetryConfig, retry
from ravu_inference.catalog import LMRequestProcessorCatalog
from ravu_inference.component import EMComponent
from ravu_inference.dm_invoker import build_dm_invoker
from ravu_inference.em_invoker import OpenAIEMInvoker, build_em_invoker
from ravu_inference.em_invoker.em_invoker import BaseEMInvoker
from ravu_inference.exceptions import BaseInvokerError
from ravu_inference.lm_invoker import (AnthropicLMInvoker, OpenAIChatCompletionsLMInvoker, OpenAILMInvoker,
                                      build_lm_invoker)
from ravu_inference.lm_invoker.lm_invoker import BaseLMInvoker
from ravu_inference.prompt_builder import PromptBuilder
from ravu_inference.realtime_session import OpenAIRealtimeSession
from ravu_inference.realtime_session.input_streamer import KeyboardInputStreamer, LinuxMicInputStreamer
from ravu_inference.realtime_session.output_streamer import ConsoleOutputStreamer, EventOutputStreamer
from ravu_inference.realtime_session.schema import RealtimeEvent, RealtimeEventType, RealtimeState
from ravu_inference.request_processor import LMRequestProcessor, build_lm_request_processor
from ravu_inference.request_processor.lm_request_processor import FallbackLMRequestProcessor
from ravu_inference.schema import (Attachment, BatchStatus, ContextWindow, DMOutput, DMQuestion, LMOutput, Message,
                                  TokenUsage, UploadedAttachment, Vector)

BASE_URL, KEY = "http://127.0.0.1:8080/v1", "<key>"
LOCAL = f"openai-chat-completions/{BASE_URL}:SmolLM2-135M-Instruct"


class Person(BaseModel):
    name: str
    age: int


def get_weather(city: str) -> str:
    """Tells the weather of a city."""
    return f"Sunny and 21 degrees in {city}."


def show(event: Event) -> None:
    if event.type == EventType.RESPONSE:
        print(event.value, end="", flush=True)


class Ranker(EMComponent):
    @main
    async def rank(self, query: str, texts: list[str]) -> list[tuple[float, str]]:
        scores = self._calculate_similarities(await self._invoke_em(query), await self._invoke_em(texts))
        return sorted(zip(scores, texts), reverse=True)


async def invokers() -> None:
    gpt = build_lm_invoker("openai/gpt-5-mini", KEY)
    assert_type(gpt, BaseLMInvoker)
    lm = build_lm_invoker(LOCAL, KEY, {"default_hyperparameters": {"max_tokens": 64}})
    direct = OpenAIChatCompletionsLMInvoker("SmolLM2-135M-Instruct", api_key=KEY, base_url=BASE_URL,
                                            default_hyperparameters={"max_tokens": 64})
    assert isinstance(direct, BaseLMInvoker)

    claude = build_lm_invoker("anthropic/claude-sonnet-4-5")
    out = await claude.invoke("Hello!")
    out = await claude.invoke([Message.user(["What is in this picture?", Attachment.from_path("cat.jpg")])])
    assert_type(out, LMOutput)

    out = await lm.invoke("Name three colours of the rainbow.")
    text: str = out.text
    usage = out.token_usage
    assert_type(usage, TokenUsage | None)
    if usage is not None:
        total: int = usage.input_tokens + usage.output_tokens
        print(text, total, out.duration)
    out = await lm.invoke([Message.system("You answer in one sentence."), Message.user("What is the sea?")])
    for call in out.tool_calls:
        print(call.name, call.args)

    out = await lm.invoke("Write one sentence about the sea.", event_emitter=EventEmitter([show]))

    people = build_lm_invoker(LOCAL, KEY, {"response_schema": Person})
    person = (await people.invoke("Describe a person with a name and an age.")).structured_output
    print(person)

    weather = build_lm_invoker(LOCAL, KEY, {"tools": [Tool.from_function(get_weather)]})
    question = [Message.user("What is the weather in Paris?"), Message.assistant("<tool_call>\n")]
    out = await weather.invoke(question, hyperparameters={"tool_choice": "required", "max_tokens": 64},
                               max_calls=2)


async def provider_invokers() -> None:
    gpt: BaseLMInvoker = OpenAILMInvoker("gpt-5-mini", api_key=KEY, retry_config=RetryConfig(max_retries=2),
                                         thinking={"enabled": True, "effort": "low"})
    tokens = await gpt.count_input_tokens([Message.user("Hello!")])
    assert_type(tokens, int)
    assert_type(await gpt.get_context_window(), ContextWindow)
    assert_type(gpt.model_name, str)
    claude = AnthropicLMInvoker("claude-sonnet-4-5", tools=[Tool.from_function(get_weather), "web_search"],
                                default_hyperparameters={"max_tokens": 64}, retry_config={"timeout": 60.0})
    uploaded = await claude.file.upload(Attachment.from_path("cat.jpg"))
    assert_type(uploaded, UploadedAttachment)
    batch_id = await claude.batch.create({"greeting": "Hello!"})
    assert_type(await claude.batch.status(batch_id), BatchStatus)
    results = await claude.batch.invoke({"greeting": "Hello!", "farewell": [Message.user("Bye!")]})
    assert_type(results, dict[str, LMOutput])
    claude.prompt.build(user_template="{question}")
    assert_type(await claude.prompt.invoke(question="What is the sea?"), LMOutput)
    await claude.release_resources()


async def processors(lm: BaseLMInvoker, down: BaseLMInvoker) -> None:
    builder = PromptBuilder(system_template="You answer questions about {topic} in one sentence.",
                            user_template="{question}")
    processor = LMRequestProcessor(builder, lm)
    out = await processor.process(topic="geography", question="What is the capital of France?")
    assert_type(out, LMOutput)
    processor = build_lm_request_processor(
        LOCAL, KEY, {"default_hyperparameters": {"max_tokens": 64}},
        system_template="You answer questions about {topic} in one sentence.", user_template="{question}")
    out = await processor.process(topic="geography", question="What is the capital of Italy?",
                                  history=[Message.user("Hello!"), Message.assistant("Hello! Ask away.")])
    try:
        await down.invoke("Hello!")
    except BaseInvokerError as error:
        code: str | None = error.code
        message: str = error.message
        print(code, message)
    fallback = FallbackLMRequestProcessor(builder, down, [LMRequestProcessor(builder, lm)])
    out = await fallback.process(topic="geography", question="What is the capital of Spain?")
    assert_type(out, LMOutput)


async def embeddings() -> None:
    em = OpenAIEMInvoker("SmolLM2-135M-Instruct", api_key=KEY, base_url=BASE_URL)
    vector = await em.invoke("The sky is blue.")
    vectors = await em.invoke(["The sky is blue.", "Cats purr."])
    assert_type(vectors, Vector | list[Vector])
    name: str = em.model_name
    print(vector, vectors, name)
    built = build_em_invoker(f"openai/{BASE_URL}:SmolLM2-135M-Instruct", KEY)
    assert_type(built, BaseEMInvoker)
    ranker = Ranker.from_config(f"openai/{BASE_URL}:SmolLM2-135M-Instruct", KEY)
    ranked = await ranker.run(query="A kitten naps.", texts=["The cat sleeps.", "Stocks fell."])
    print(ranked)


async def catalog_and_decisions() -> None:
    os.environ["LOCAL_URL"], os.environ["LOCAL_KEY"] = BASE_URL, KEY
    row: dict[str, Any] = {
        "name": "answer",
        "model_id": "openai-chat-completions/${LOCAL_URL}:SmolLM2-135M-Instruct",
        "credentials": "env:LOCAL_KEY",
        "config": '{"default_hyperparameters": {"max_tokens": 16}}',
        "system_template": "Answer in one short sentence.",
        "user_template": "{query}",
        "prompt_builder_kwargs": "",
    }
    catalog = LMRequestProcessorCatalog.from_records([row])
    assert_type(catalog, LMRequestProcessorCatalog)
    print(await catalog.answer.process(query="Name a colour."))

    dm = build_dm_invoker("typesafe/jev-1", KEY)
    decision = await dm.invoke("Customer: I was charged twice and nobody answers my emails!", {
        "billing": DMQuestion.noul("Is this about billing?"),
        "tone": DMQuestion.choice("What is the tone?", {"calm": None, "angry": "Shouting or insults."}),
        "urgency": DMQuestion.score("How urgent is it?", ["can wait", "this week", "today"]),
    })
    assert_type(decision, DMOutput)
    print(decision.answers["billing"])


async def realtime() -> None:
    session = OpenAIRealtimeSession("gpt-realtime", api_key="<key>", retry_config=RetryConfig(timeout=600))
    await session.start([KeyboardInputStreamer(), LinuxMicInputStreamer()],
                        [ConsoleOutputStreamer(), EventOutputStreamer(EventEmitter([show]))])
    event = RealtimeEvent.input_audio(b"\0\0", {"mime_type": "audio/pcm"})
    assert_type(event, RealtimeEvent)
    state = RealtimeState()
    assert_type(await state.get_interruption(), bool)
    assert_type(await state.get_console_mode(), RealtimeEventType)


async def retried() -> None:
    async def fetch(city: str) -> str:
        return get_weather(city)

    answer = await retry(fetch, "Paris", retry_config=RetryConfig(max_retries=2, timeout=5))
    assert_type(answer, str)
    emitter = EventEmitter.with_print_handler()
    assert_type(emitter, EventEmitter)
    await emitter.emit(Event(value=answer))
