import pytest

from fakes.scripted_lm_invoker import Scripted, model_id


@pytest.fixture
def make():
    def build(*args, script=(), cls=Scripted, **kwargs):
        return cls(model_id(), *args, script=script, **kwargs)

    return build


@pytest.fixture
def spans(span_exporter):
    span_exporter.clear()
    yield lambda: [s for s in span_exporter.get_finished_spans() if s.name.startswith("chat")]
    span_exporter.clear()
