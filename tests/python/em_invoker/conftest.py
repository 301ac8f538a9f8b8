import pytest

from fakes.scripted_em_invoker import Scripted, model_id


@pytest.fixture
def make():
    def build(*args, script=(), cls=Scripted, **kwargs):
        return cls(model_id(), *args, script=script, **kwargs)

    return build


@pytest.fixture(scope="session")
def span_exporter():
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor
    from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

    exporter = InMemorySpanExporter()
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        provider = TracerProvider()
        trace.set_tracer_provider(provider)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


@pytest.fixture
def spans(span_exporter):
    span_exporter.clear()
    yield lambda: [s for s in span_exporter.get_finished_spans() if s.name.startswith("embeddings")]
    span_exporter.clear()
