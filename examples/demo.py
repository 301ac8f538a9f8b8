"""A short tour of the library against a real language model: SmolLM2-135M-Instruct,
served by llama.cpp on 127.0.0.1 (scripts/local_model.py), through the OpenAI-style
invokers: a plain answer, a streamed answer, a structured answer and a tool call run by
the automatic tool loop."""

import asyncio
import base64
import secrets
import sys
import time
from pathlib import Path

from pydantic import BaseModel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from local_model import chat_invoker, model_id, responses_invoker, start_local_model  # noqa: E402

from ravu_core import EventEmitter, EventType, Tool  # noqa: E402
from ravu_inference.lm_invoker import build_lm_invoker  # noqa: E402
from ravu_inference.schema import Attachment, Message, ModelId  # noqa: E402


def section(title: str) -> None:
    print(f"\n== {title}")


def usage_line(output) -> str:
    usage = output.token_usage
    return f"[{usage.input_tokens} tokens in, {usage.output_tokens} out, {output.duration:.2f} s]"


class Person(BaseModel):
    name: str
    age: int


async def get_weather(city: str) -> str:
    """Tells the weather of a city."""
    print(f"   tool get_weather(city={city!r}) runs")
    return f"Sunny and 21 degrees in {city}."


async def tour(server) -> None:
    # Invokers from model ids, as an application would build them.
    responses = build_lm_invoker(model_id(server, "openai"), server.api_key,
                                 {"default_hyperparameters": {"max_output_tokens": 40}})

    section(f"A plain answer through the Responses API ({model_id(server, 'openai')})")
    out = await responses.invoke("Name three colours of the rainbow.")
    print(f"   {out.text.strip()}\n   {usage_line(out)}")

    section(f"A plain answer through the Chat Completions API ({model_id(server, 'openai-chat-completions')})")
    chat = build_lm_invoker(model_id(server, "openai-chat-completions"), server.api_key,
                            {"default_hyperparameters": {"max_tokens": 40}})
    out = await chat.invoke("Name three colours of the rainbow.")
    print(f"   {out.text.strip()}\n   {usage_line(out)}")

    section("A streamed answer, printed event by event")
    started = time.perf_counter()
    first = []

    def show(event):
        if event.type == EventType.RESPONSE and event.value:
            if not first:
                first.append(time.perf_counter() - started)
                print("   ", end="")
            print(event.value, end="", flush=True)

    out = await responses.invoke("Write one sentence about the sea.", event_emitter=EventEmitter([show]))
    print(f"\n   [first token after {first[0] * 1000:.0f} ms] {usage_line(out)}" if first else "")

    section("A structured answer into a pydantic model")
    structured = responses_invoker(server, response_schema=Person)
    out = await structured.invoke("Describe a fictional person with a name and an age.")
    print(f"   {out.structured_output!r}\n   {usage_line(out)}")

    section("A tool call run by the automatic tool loop")
    # This small model picks no tool by itself: the conversation ends with the opening
    # of a tool call and a tool is required.
    tools = chat_invoker(server, tools=[Tool.from_function(get_weather)],
                         default_hyperparameters={"max_tokens": 60})
    question = [Message.user("What is the weather in Paris?"), Message.assistant("<tool_call>\n")]
    out = await tools.invoke(question, hyperparameters={"tool_choice": "required"}, max_calls=2)
    said = " ".join(out.text.split())
    if len(said) > 100:
        said = said[:100] + "..."
    print(f"   then the model says: {said or out.tool_calls}")
    print(f"   {usage_line(out)} (both calls)")


def main() -> None:
    section("Model ids and attachments")
    model = ModelId.from_string("openai/gpt-5-nano")
    print(f"   {model.to_log_string()} -> provider={model.provider.value} name={model.name}")
    png = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
    print(f"   {Attachment.from_bytes(png, filename='dot')!r}")

    section("Starting the local model server")

    def loading(seconds: float) -> None:
        if sys.stdout.isatty():
            print(f"\r   loading SmolLM2-135M-Instruct ... {seconds:4.1f} s", end="", flush=True)

    print("   loading SmolLM2-135M-Instruct ...", end="", flush=True)

    started = time.perf_counter()
    with start_local_model(api_key=secrets.token_urlsafe(16), progress=loading) as server:
        print("\r   SmolLM2-135M-Instruct" if sys.stdout.isatty() else "", end="")
        print(f" ready on {server.base_url} after {time.perf_counter() - started:.1f} s")
        asyncio.run(tour(server))
        section("Stopping the local model server")
    print("   stopped")


if __name__ == "__main__":
    main()
