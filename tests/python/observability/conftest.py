import logging

import pytest


@pytest.fixture(scope="session")
def _provider():
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return provider, exporter


@pytest.fixture
def record_span(_provider):
    """Runs `fn(span)` inside one span and returns the finished span's attributes."""
    provider, exporter = _provider
    exporter.clear()

    def run(fn):
        with provider.get_tracer("tests").start_as_current_span("chat test") as span:
            fn(span)
        (finished,) = exporter.get_finished_spans()
        exporter.clear()
        return dict(finished.attributes)

    return run


@pytest.fixture
def trace_logs(caplog):
    caplog.set_level(logging.WARNING, logger="tests.setter")
    return caplog
