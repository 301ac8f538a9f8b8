import logging

import pydantic
import pytest

from fakes.scripted_lm_invoker import output
from ravu_inference.request_processor import UsesLM
from ravu_inference.request_processor.lm_request_processor import (FallbackLMRequestProcessor,
                                                                   LMRequestProcessor)
from ravu_inference.schema import LMOutput

LOGGER = "ravu_inference.request_processor.uses_lm_mixin"


class Answerer(UsesLM):
    def __init__(self, lm_request_processor, tone="plain"):
        self.lm_request_processor = lm_request_processor
        self.tone = tone


class Other(Answerer):
    pass


class Renamed(Answerer):
    def _get_trace_component_name(self):
        return "custom-name"


class Answer(pydantic.BaseModel):
    answer: str | None
    score: int = 0


def structured(*values):
    out = LMOutput()
    for v in values:
        out.add_structured(v)
    return out


def test_assigning_binds_a_copy_named_after_the_class(spy, builder):
    shared = LMRequestProcessor(builder, spy())
    a, b, c = Answerer(shared), Other(shared), Renamed(shared)
    assert [x.lm_request_processor._trace_component_name for x in (a, b, c)] == \
        ["Answerer", "Other", "custom-name"]
    assert shared._trace_component_name is None
    assert a.lm_request_processor is not shared and a.lm_request_processor.lm_invoker is shared.lm_invoker
    first = a.lm_request_processor
    a.lm_request_processor = shared
    assert a.lm_request_processor is not first
    with pytest.raises(AttributeError):
        a.lm_request_processor = None
    assert a.lm_request_processor._trace_component_name == "Answerer"
    with pytest.raises(AttributeError):
        UsesLM().lm_request_processor


def test_class_constructors_build_fallback_processors(spy, builder):
    inv = spy()
    fallback = LMRequestProcessor(builder, spy())
    made = Answerer.from_lm_components(builder, inv, tone="warm")
    assert type(made) is Answerer and made.tone == "warm"
    proc = made.lm_request_processor
    assert type(proc) is FallbackLMRequestProcessor and proc._fallback_lmrp == []
    assert proc.prompt_builder is builder and proc.lm_invoker is inv

    nested = FallbackLMRequestProcessor(builder, inv, [fallback]).with_trace_component_name("X")
    moved = Other.from_lm_request_processor(nested)
    assert type(moved) is Other and moved.lm_request_processor._fallback_lmrp == []
    assert moved.lm_request_processor._trace_component_name == "Other"
    given = [fallback]
    assert Other.from_lm_request_processor(nested, given).lm_request_processor._fallback_lmrp is given
    with pytest.raises(AttributeError):
        Answerer.from_lm_request_processor(object())


def test_with_structured_output_builds_through_the_factory(monkeypatch, spy, builder):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    fallback = LMRequestProcessor(builder, spy())
    made = Answerer.with_structured_output("openai/gpt-5", Answer, "Judge.", "{x}", fallback_lmrp=[fallback],
                                           tone="dry")
    proc = made.lm_request_processor
    assert made.tone == "dry" and proc._fallback_lmrp == [fallback]
    assert proc.lm_invoker.response_schema is Answer and proc.lm_invoker.model_name == "gpt-5"
    assert proc.prompt_builder.prompt_key_set == {"x"}


def test_with_structured_output_checks_templates_before_credentials(monkeypatch):
    monkeypatch.delenv("GROQ_API_KEY", raising=False)
    with pytest.raises(ValueError, match="At least one of `system_template` or `user_template`"):
        Answerer.with_structured_output("groq/m", Answer)


@pytest.mark.parametrize(
    "lm_output, key, fallback, result, warning",
    [
        ({"a": None}, "a", "fb", None, None),
        ({"a": 1}, "b", "fb", "fb", "Missing key 'b' in LM output. Defaulting to 'fb'."),
        (structured({"a": 1}, {"a": 2}), "a", None, 1, None),
        (structured({}), "a", 0, 0, "Missing structured output in LM output. Defaulting to 0."),
        (LMOutput(), "a", None, None, "Missing structured output in LM output. Defaulting to None."),
        (structured({"b": 1}), "a", [], [], "Missing key 'a' in LM output. Defaulting to []."),
        (structured(Answer(answer=None)), "answer", "fb", None, None),
        (structured(Answer(answer="x")), "nope", "fb", "fb",
         "Missing attribute 'nope' in structured output. Defaulting to 'fb'."),
        ("text", "a", None, None, "Invalid LM output type: <class 'str'>. Defaulting to None."),
        ([1], "a", 5, 5, "Invalid LM output type: <class 'list'>. Defaulting to 5."),
    ],
)
def test_structured_output_extraction(spy, builder, caplog, lm_output, key, fallback, result, warning):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    component = Answerer(LMRequestProcessor(builder, spy()))
    assert component._parse_structured_output(lm_output, key, fallback) == result
    assert [r.getMessage() for r in caplog.records] == ([] if warning is None else [warning])


def test_a_subclass_logger_takes_precedence(spy, builder, caplog):
    class Mine(Answerer):
        _logger = logging.getLogger("tests.mine")

    caplog.set_level(logging.WARNING)
    Mine(LMRequestProcessor(builder, spy()))._parse_structured_output({}, "k")
    assert [r.name for r in caplog.records] == ["tests.mine"]
    assert UsesLM._logger.name == LOGGER
