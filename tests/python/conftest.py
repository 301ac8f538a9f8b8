import os
import sys
from pathlib import Path

import pytest

# tests/ holds the shared fakes package.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from fakes.fixtures import (  # noqa: E402,F401
    answerless_port, aws_env, fake_bedrock, fake_server, h2_server, pytest_configure, pytest_runtest_call, self_signed, threaded_bedrock,
    threaded_server)

# `make test-wheel` runs the suite on the installed wheel: a build folder on the path
# ahead of it would test something else.
if os.environ.get("RAVU_TEST_INSTALLED"):
    import importlib.util

    for package in ("ravu_core", "ravu_inference"):
        origin = importlib.util.find_spec(package).origin
        assert origin.startswith(sys.prefix + os.sep), f"{package} is not the installed copy: {origin}"


@pytest.fixture(scope="session")
def span_exporter():
    """An in-memory exporter on the process's SDK tracer provider, for the invokers' spans."""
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
