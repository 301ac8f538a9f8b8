import pytest

from ravu_inference.schema import Attachment, DMQuestion

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24


@pytest.fixture
def spans(span_exporter):
    span_exporter.clear()
    yield lambda: [s for s in span_exporter.get_finished_spans() if s.name.startswith("decisions")]
    span_exporter.clear()


@pytest.fixture
def png():
    return Attachment.from_bytes(PNG)


@pytest.fixture
def questions():
    return {
        "billing": DMQuestion.noul("Is this about billing?"),
        "tone": DMQuestion.choice("What is the tone?", {"calm": None, "angry": "Shouting or insults."}),
        "urgency": DMQuestion.score("How urgent is it?", ["can wait", "this week", "today"]),
    }


@pytest.fixture
def no_keys(monkeypatch):
    for var in ("OPENAI_API_KEY", "OPENAI_BASE_URL", "TYPESAFE_API_KEY", "TYPESAFE_BASE_URL",
                "TYPESAFE_DEFAULT_MODEL", "OPENROUTER_API_KEY"):
        monkeypatch.delenv(var, raising=False)
    return monkeypatch
