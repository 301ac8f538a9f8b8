import importlib.metadata
import subprocess
import sys
import textwrap

import pytest

from ravu_inference.observability.tracing import SpanAttribute

KEYS = {
    "COMPONENT_NAME": "ravu.component.name",
    "ERROR_TYPE": "error.type",
    "INPUT_MESSAGES": "gen_ai.input.messages",
    "OPERATION_NAME": "gen_ai.operation.name",
    "OUTPUT_MESSAGES": "gen_ai.output.messages",
    "PROVIDER_NAME": "gen_ai.provider.name",
    "REQUEST_MODEL": "gen_ai.request.model",
    "REQUEST_STREAM": "gen_ai.request.stream",
    "RESPONSE_IS_BYOK": "ravu.response.is_byok",
    "RESPONSE_PROVIDER_NAME": "ravu.response.provider.name",
    "RESPONSE_TIME_TO_FIRST_CHUNK": "gen_ai.response.time_to_first_chunk",
    "SYSTEM_INSTRUCTIONS": "gen_ai.system_instructions",
    "TOOL_DEFINITIONS": "gen_ai.tool.definitions",
    "USAGE_CACHE_READ_INPUT_TOKENS": "gen_ai.usage.cache_read.input_tokens",
    "USAGE_CACHE_WRITE_INPUT_TOKENS": "gen_ai.usage.cache_write.input_tokens",
    "USAGE_INPUT_TOKENS": "gen_ai.usage.input_tokens",
    "USAGE_OUTPUT_TOKENS": "gen_ai.usage.output_tokens",
    "USAGE_REASONING_OUTPUT_TOKENS": "gen_ai.usage.reasoning.output_tokens",
    "USAGE_STATUS": "ravu.usage.status",
    "USAGE_INVALID_REASON": "ravu.usage.invalid_reason",
}


def test_span_attribute_keys_in_declaration_order():
    declared = {k: v for k, v in vars(SpanAttribute).items() if k.isupper()}
    assert list(declared.items()) == list(KEYS.items())
    assert SpanAttribute.__doc__ == "OpenTelemetry GenAI semantic convention attributes."
    assert all(type(v) is str for v in declared.values())


def installed_version():
    """The scope's version: the installed distribution's, 0.0.0 for a build tree."""
    try:
        return importlib.metadata.version("ravu-inference")
    except importlib.metadata.PackageNotFoundError:
        return "0.0.0"


def run(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()


def test_tracer_scope_and_late_provider_through_proxy():
    lines = run("""
        import sys
        from ravu_inference.observability import get_tracer
        assert "opentelemetry" not in sys.modules
        tracer = get_tracer()
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)
        assert get_tracer() is tracer
        with tracer.start_as_current_span("chat m", kind=trace.SpanKind.CLIENT):
            pass
        (span,) = exporter.get_finished_spans()
        print(span.instrumentation_scope.name, span.instrumentation_scope.version, span.name)
    """)
    assert lines == [f"ravu-inference {installed_version()} chat m"]


def test_concurrent_first_calls_create_one_tracer_and_look_up_the_version_once():
    lines = run("""
        import threading, time, importlib.metadata as md
        calls = []
        real = md.version
        def slow(name):
            calls.append(name)
            time.sleep(0.05)  # lets the other threads arrive while the first one works
            return real(name)
        md.version = slow
        from ravu_inference.observability import get_tracer
        seen = []
        threads = [threading.Thread(target=lambda: seen.append(get_tracer())) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(len(calls), len({id(t) for t in seen}), len(seen))
    """)
    assert lines == ["1 1 8"]


def test_failed_version_lookup_logs_gives_a_no_op_tracer_and_retries():
    lines = run("""
        import logging, sys, importlib.metadata as md
        logging.basicConfig(level=logging.ERROR, format="%(levelname)s %(message)s", stream=sys.stdout)
        real = md.version
        def broken(name):
            raise OSError("metadata unreadable")
        md.version = broken
        from ravu_inference.observability import get_tracer
        first = get_tracer()
        with first.start_as_current_span("chat m") as span:
            span.set_attribute("k", 1)
        md.version = real
        second = get_tracer()
        print(type(first).__name__, type(second).__name__, second is get_tracer())
    """)
    assert lines[-1] == "NoOpTracer ProxyTracer True"
    assert any(l.startswith("ERROR Failed to create the tracer") for l in lines)


def test_version_of_an_installed_distribution():
    lines = run("""
        import importlib.metadata as md
        md.version = lambda name: {"ravu-inference": "1.2.3"}[name]
        from ravu_inference.observability import get_tracer
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        trace.set_tracer_provider(TracerProvider())
        with get_tracer().start_as_current_span("x") as span:
            print(span.instrumentation_scope.version)
    """)
    assert lines[-1] == "1.2.3"


def test_import_does_not_load_opentelemetry():
    lines = run("""
        import sys, ravu_inference, ravu_inference.observability
        print(any(m == "opentelemetry" or m.startswith("opentelemetry.") for m in sys.modules))
    """)
    assert lines == ["False"]
