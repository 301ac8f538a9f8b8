import asyncio
import logging
import os
import subprocess
import sys
from pathlib import Path

import pydantic
import pytest

from fakes.scripted_lm_invoker import Scripted, model_id, output
from ravu_inference.exceptions import BaseInvokerError, InvokerErrorTranslator
from ravu_inference.observability import LMTraceContentConfig
from ravu_inference.schema import Message, ModelProvider, NativeToolType

FAST = {"max_retries": 2, "base_delay": 0, "max_delay": 0}


class Sink:
    def __init__(self):
        self.events = []

    async def emit(self, event):
        self.events.append(event)


class Answer(pydantic.BaseModel):
    value: int


class Recording(Scripted):
    """Notes the order in which the pipeline reaches its hooks."""

    def __init__(self, *args, **kwargs):
        self.order = []
        super().__init__(*args, **kwargs)

    def _process_input(self, messages, config):
        self.order.append("process_input")
        return super()._process_input(messages, config)

    async def _prepare_messages(self, messages):
        self.order.append("prepare")
        return messages

    def _format_messages(self, messages):
        self.order.append("format")
        return super()._format_messages(messages)

    async def _invoke(self, messages, config, streamer, stream):
        self.order.append("invoke")
        return await super()._invoke(messages, config, streamer, stream)


async def test_max_calls_below_one_does_nothing(make, spans, caplog):
    caplog.set_level(logging.INFO)
    inv = make(cls=Recording)
    with pytest.raises(ValueError, match=r"^`max_calls` cannot be lower than 1\.$"):
        await inv.invoke("hi", max_calls=0)
    assert inv.order == [] and spans() == [] and "Invoking" not in caplog.text


async def test_one_call_without_streaming(make, spans, caplog):
    caplog.set_level(logging.INFO)
    given = output("hello")
    given.duration = 1234.0
    inv = make(cls=Recording, script=[given], default_hyperparameters={"temperature": 0})
    result = await inv.invoke("hi", trace_attributes={"tenant": "t", "bad": object()})
    assert result is given and 0 <= result.duration < 5
    assert inv.order == ["process_input", "prepare", "format", "invoke"]
    (call,) = inv.calls
    assert call["messages"] == [("formatted", Message.user("hi"))]
    assert call["config"] == {"temperature": 0}
    assert call["streamer"] is None and call["stream"] is False
    assert "Invoking 'openai/gpt-4o'" in caplog.text
    (span,) = spans()
    assert span.name == "chat gpt-4o" and span.kind.name == "CLIENT"
    attrs = dict(span.attributes)
    assert attrs["tenant"] == "t" and "bad" not in attrs
    assert attrs["gen_ai.operation.name"] == "chat"
    assert attrs["gen_ai.provider.name"] == "openai"
    assert attrs["gen_ai.request.stream"] is False
    assert attrs["gen_ai.request.model"] == "gpt-4o"


@pytest.mark.parametrize("provider, name", [
    (ModelProvider.AZURE_OPENAI, "azure.ai.openai"),
    (ModelProvider.ANTHROPIC, "anthropic"),
])
async def test_span_provider_name(spans, provider, name):
    inv = Scripted(model_id(provider=provider), script=[output("x")])
    await inv.invoke("hi", trace_attributes={"gen_ai.operation.name": "other"})
    attrs = spans()[0].attributes
    assert attrs["gen_ai.provider.name"] == name
    assert attrs["gen_ai.operation.name"] == "chat"


async def test_span_without_model_name(spans):
    inv = Scripted(model_id(name=""), script=[output("x")])
    await inv.invoke("hi", trace_attributes={"gen_ai.request.model": "mine"})
    (span,) = spans()
    assert span.name == "chat"
    assert span.attributes["gen_ai.request.model"] == "mine"


async def test_streaming_emits_through_the_chain(make, spans):
    sink = Sink()
    inv = make(script=[[("emit", "a"), ("emit", "b"), output("ab")]])
    result = await inv.invoke("hi", event_emitter=sink)
    assert result.text == "ab" and sink.events == ["a", "b"]
    (call,) = inv.calls
    assert call["stream"] is True and call["streamer"] is not None
    attrs = spans()[0].attributes
    assert attrs["gen_ai.request.stream"] is True
    assert attrs["gen_ai.response.time_to_first_chunk"] >= 0


@pytest.mark.parametrize("setup", ["schema", "image_generation"])
async def test_streaming_prevented(make, spans, setup):
    class Images(Scripted):
        _supported_native_tools = {NativeToolType.IMAGE_GENERATION}

    kwargs = ({"response_schema": Answer} if setup == "schema"
              else {"tools": ["image_generation"], "cls": Images})
    sink = Sink()
    inv = make(script=[output("x")], **kwargs)
    await inv.invoke("hi", event_emitter=sink)
    assert inv.calls[0]["stream"] is False and inv.calls[0]["streamer"] is None
    assert sink.events == []
    assert spans()[0].attributes["gen_ai.request.stream"] is False


async def test_empty_schema_mapping_keeps_streaming(make):
    inv = make(script=[output("x")], response_schema={})
    await inv.invoke("hi", event_emitter=Sink())
    assert inv.calls[0]["stream"] is True


async def test_retries_share_one_span(make, spans):
    inv = make(cls=Recording, retry_config=FAST,
               script=[ConnectionError("a"), ConnectionError("b"), output("ok")])
    assert (await inv.invoke("hi")).text == "ok"
    assert inv.order == ["process_input"] + ["prepare", "format", "invoke"] * 3
    (span,) = spans()
    assert "error.type" not in span.attributes


async def test_failure_on_every_attempt(make, spans):
    errors = [RuntimeError(str(i)) for i in range(3)]
    inv = make(retry_config=FAST, script=list(errors))
    with pytest.raises(BaseInvokerError) as info:
        await inv.invoke("hi")
    assert len(inv.calls) == 3
    (span,) = spans()
    assert span.attributes["error.type"] == type(info.value).__name__
    assert "gen_ai.usage.input_tokens" not in span.attributes
    assert span.status.status_code.name == "ERROR"


async def test_no_retry_after_emission(make, spans):
    sink = Sink()
    translated = []

    def translator(error):
        translated.append(error)
        return LookupError(f"translated {error}")

    inv = make(retry_config={**FAST, "error_translators": [translator]},
               script=[[("emit", "partial"), ConnectionError("dropped")], output("never")])
    with pytest.raises(Exception) as info:
        await inv.invoke("hi", event_emitter=sink)
    assert len(inv.calls) == 1 and sink.events == ["partial"]
    assert isinstance(translated[0], ConnectionError)
    assert not isinstance(info.value, ConnectionError)
    assert spans()[0].attributes["error.type"] == type(info.value).__name__


def returns_text(error):
    return "not an error"


def raises_lookup(error):
    raise LookupError("translator failed")


@pytest.mark.parametrize(("translator", "raised"), [(returns_text, BaseInvokerError), (raises_lookup, LookupError)])
async def test_a_failing_translator_fails_the_call_and_closes_the_span(make, spans, translator, raised):
    inv = make(retry_config={**FAST, "error_translators": [translator]},
               script=[[("emit", "partial"), ConnectionError("dropped")]])
    with pytest.raises(raised) as info:
        await inv.invoke("hi", event_emitter=Sink())
    assert spans()[0].attributes["error.type"] == type(info.value).__name__


async def test_failure_before_emission_is_retried(make):
    sink = Sink()
    inv = make(retry_config=FAST, script=[[ConnectionError("early")], [("emit", "a"), output("a")]])
    assert (await inv.invoke("hi", event_emitter=sink)).text == "a"
    assert len(inv.calls) == 2 and sink.events == ["a"]


async def test_time_limit_per_attempt(make):
    inv = make(retry_config={"max_retries": 0, "timeout": 0.05},
               script=[[("sleep", 1), output("late")]])
    started = asyncio.get_running_loop().time()
    # The attempt's own time limit reaches the caller as the standard TimeoutError.
    with pytest.raises(TimeoutError) as caught:
        await inv.invoke("hi")
    assert not isinstance(caught.value, BaseInvokerError)
    assert asyncio.get_running_loop().time() - started < 0.5 and len(inv.calls) == 1


async def test_cancellation_marks_the_span(make, spans):
    inv = make(script=[[("sleep", 10), output("never")]])
    task = asyncio.create_task(inv.invoke("hi"))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert spans()[0].attributes["error.type"] == "CancelledError"


async def test_invalid_input_opens_no_span(make, spans):
    with pytest.raises(ValueError):
        await make().invoke([])
    assert spans() == []


async def test_capture_scope_and_trace_context(make, spans):
    seen = {}

    class Probe(Scripted):
        async def _invoke_with_span(self, messages, config, event_emitter, trace_context):
            seen["context"] = trace_context
            return await super()._invoke_with_span(messages, config, event_emitter,
                                                   trace_context)

    inv = make(cls=Probe, script=[output("x")])
    config = LMTraceContentConfig(input_text=True, output_text=True)
    await inv.invoke([Message.system("be brief"), Message.user("hi")],
                     trace_config={"lm_trace_content": config})
    context = seen["context"]
    assert context.system_instruction == "be brief"
    assert context.trace_config.input_text is True
    attrs = spans()[0].attributes
    assert "gen_ai.input.messages" in attrs and "gen_ai.output.messages" in attrs
    # The scope closes with the invocation.
    await make(cls=Probe, script=[output("x")]).invoke("hi")
    assert seen["context"].trace_config.input_text is not True


async def test_concurrent_invocations_share_one_invoker(make):
    class Slow(Scripted):
        async def _invoke(self, messages, config, streamer, stream):
            await asyncio.sleep(0.01)
            return output(messages[0][1].contents[0])

    inv = make(cls=Slow)
    results = await asyncio.gather(*(inv.invoke(str(i)) for i in range(5)))
    assert [r.text for r in results] == [str(i) for i in range(5)]


async def test_single_attempt_defaults(make):
    inv = make(script=[output("x")])
    await inv._invoke_single([Message.user("a")], {})
    assert inv.calls[0]["stream"] is False


async def test_stream_end_flushes_the_transformers(make):
    from ravu_inference.schema import ResponseEvent

    sink = Sink()
    inv = make(output_transformers=["think_tag"],
               script=[[("emit", ResponseEvent.content("p", "<think>abc</thi")), output("x")]])
    await inv.invoke("hi", event_emitter=sink)
    assert "".join(e.value for e in sink.events if e.type == "thinking") == "abc</thi"
    assert sink.events[-1].type == "thinking_end"


def test_without_a_tracer_provider_no_span_is_made_until_one_is_set():
    # In a child: a tracer provider, once set, stays for the process.
    code = """
import asyncio
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from fakes.scripted_lm_invoker import Scripted, model_id, output
from ravu_core.event import EventEmitter

built = []
class Counting(Scripted):
    def _build_invoke_span(self, stream, trace_attributes):
        built.append(stream)
        return super()._build_invoke_span(stream, trace_attributes)

async def main():
    inv = Counting(model_id(), script=[output("a"), [output("b")], output("c")])
    seen = []
    assert (await inv.invoke("hi")).text == "a"
    assert (await inv.invoke("hi", event_emitter=EventEmitter([seen.append]))).text == "b"
    assert built == []
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    trace.set_tracer_provider(provider)
    assert (await inv.invoke("hi")).text == "c"
    assert built == [False] and [s.name for s in exporter.get_finished_spans()] == ["chat gpt-4o"]
    print("ok")

asyncio.run(main())
"""
    tests = Path(__file__).resolve().parents[2]
    env = {**os.environ, "PYTHONPATH": f"{tests}:{os.environ.get('PYTHONPATH', '')}"}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr[-3000:]
