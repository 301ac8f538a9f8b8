import logging

import pydantic
import pytest

from fakes.scripted_lm_invoker import output
from ravu_core import Component
from ravu_inference.component import LMComponent, LMComponentSlot
from ravu_inference.component.lm_component import DEFAULT_SLOT
from ravu_inference.prompt_builder import PromptBuilder
from ravu_inference.request_processor.lm_request_processor import (FallbackLMRequestProcessor,
                                                                   LMRequestProcessor)

MODULE = "ravu_inference.component.lm_component"


class Bare(LMComponent):
    pass


class Qa(LMComponent):
    prompt_vars = {"context", "query"}
    default_system_template = "Use {context}."
    default_user_template = "{query}"


class MapReduce(LMComponent):
    lm_slots = {"map": LMComponentSlot(prompt_vars={"doc"}, default_user_template="Sum {doc}"),
                "reduce": LMComponentSlot(prompt_vars={"parts"}, default_user_template="Join {parts}")}


class OnlyDefault(LMComponent):
    lm_slots = {"default": LMComponentSlot(default_user_template="{q}")}


class Empty(LMComponent):
    lm_slots = {}


def with_prompt(inv, system="", user=""):
    inv.prompt.build(system_template=system, user_template=user)
    return inv


def test_slot_record():
    assert LMComponentSlot().prompt_vars == set() and LMComponentSlot().prompt_vars is not LMComponentSlot().prompt_vars
    with pytest.raises(pydantic.ValidationError):
        LMComponentSlot(prompt_var={"x"})
    assert DEFAULT_SLOT == "default"


def test_single_slot_builds_its_default_prompt(spy):
    inv = spy()
    component = Qa(inv)
    assert isinstance(component, Component)
    assert component.lm_invoker is inv and component.fallback_lms == []
    assert inv.prompt.prompt_builder.prompt_key_set == {"context", "query"}
    assert component._valid_slots == {"default"}


@pytest.mark.parametrize(
    "cls, make_args, message",
    [
        (Bare, lambda s: (s(),), "'openai/gpt-4o' requires a prompt builder."),
        (Qa, lambda s: (with_prompt(s(), "{context}"),),
         "'openai/gpt-4o' prompt builder missing prompt vars: ['query']."),
        (Empty, lambda s: (s(),), "'lm_slots' must not be empty."),
        (MapReduce, lambda s: (s(),), "LM invoker contains unknown slots: ['default']."),
        (MapReduce, lambda s: ({"map": s()},), "Missing LM invoker for required slots: ['reduce']."),
        (MapReduce, lambda s: ({"map": s(), "reduce": s(), "extra": s()},),
         "LM invoker contains unknown slots: ['extra']."),
        (Qa, lambda s: ({},), "Missing LM invoker for required slots: ['default']."),
        (MapReduce, lambda s: ({"map": s(), "reduce": s()}, [s()]),
         "Fallback invoker contains unknown slots: ['default']."),
    ],
)
def test_construction_refusals(spy, cls, make_args, message):
    with pytest.raises(ValueError) as info:
        cls(*make_args(spy))
    assert str(info.value) == message


def test_a_shared_promptless_invoker_is_refused_and_a_prompted_one_accepted(spy):
    inv = spy()
    with pytest.raises(ValueError, match="The same invoker object cannot be shared across slots"):
        MapReduce({"map": inv, "reduce": inv})
    with_prompt(inv, "{doc}", "{parts} {extra}")
    component = MapReduce({"map": inv, "reduce": inv})
    assert component.lm_invoker == {"map": inv, "reduce": inv}


def test_a_failed_construction_leaves_every_invoker_unchanged(spy):
    first, second = spy(), with_prompt(spy(), user="{other}")
    with pytest.raises(ValueError, match="missing prompt vars: \\['parts'\\]"):
        MapReduce({"map": first, "reduce": second})
    assert first.prompt.prompt_builder is None
    fallback = spy()
    with pytest.raises(ValueError, match="requires a prompt builder"):
        Bare(with_prompt(spy(), user="{x}"), [fallback, spy()])
    assert fallback.prompt.prompt_builder is None


def test_multi_slot_mappings_are_the_callers(spy):
    inv = {"map": spy(), "reduce": spy()}
    fb_map = spy()
    fallbacks = {"map": [fb_map]}
    component = MapReduce(inv, fallbacks)
    assert component.lm_invoker is inv and component.fallback_lms is fallbacks
    assert fallbacks == {"map": [fb_map], "reduce": []}
    assert fb_map.prompt.prompt_builder.prompt_key_set == {"doc"}
    fresh = MapReduce({"map": spy(), "reduce": spy()})
    fresh.fallback_lms["map"].append(spy())
    assert fresh.fallback_lms["reduce"] == []
    only = OnlyDefault(spy())
    assert list(only.lm_invoker) == ["default"] and only.fallback_lms == {"default": []}


def test_a_second_component_finds_the_prompt_the_first_built(spy):
    class Other(LMComponent):
        prompt_vars = {"other"}
        default_user_template = "{other}"

    inv = spy()
    Qa(inv)
    with pytest.raises(ValueError, match="missing prompt vars: \\['other'\\]"):
        Other(inv)
    assert inv.prompt.prompt_builder.prompt_key_set == {"context", "query"}


def test_validate_invoker_builds_into_the_invoker(spy):
    component = Qa(with_prompt(spy(), "{context}", "{query}"))
    inv = spy()
    component._validate_invoker(inv)
    assert inv.prompt.prompt_builder.prompt_key_set == {"context", "query"}


@pytest.mark.parametrize(
    "kwargs, keys",
    [
        ({}, {"context", "query"}),
        ({"system_template": "Only {context} and {query} {more}"}, {"context", "query", "more"}),
        ({"user_template": "{query} {context}", "prompt_builder_kwargs": {}}, {"context", "query"}),
        ({"prompt_builder_kwargs": {}}, {"context", "query"}),
    ],
)
def test_from_config(monkeypatch, kwargs, keys):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    component = Qa.from_config("openai/gpt-5", config={"default_hyperparameters": {"seed": 2}}, **kwargs)
    assert type(component) is Qa and component.lm_invoker.model_name == "gpt-5"
    assert component.lm_invoker.prompt.prompt_builder.prompt_key_set == keys


@pytest.mark.parametrize("cls, kwargs, message", [
    (Qa, {"prompt_builder_kwargs": {"use_jinja": True}},
     "'openai/gpt-5': Either system_template or user_template must be provided when "
     "prompt_builder_kwargs is provided."),
    (Bare, {"system_template": ""}, "At least one of `system_template` or `user_template` must be provided."),
    (MapReduce, {}, "LM invoker contains unknown slots: ['default']."),
])
def test_from_config_refusals(monkeypatch, cls, kwargs, message):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-env")
    with pytest.raises(ValueError) as info:
        cls.from_config("openai/gpt-5", **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("bridge", ["from_lm_components", "from_lm_request_processor"])
def test_deprecated_bridges(spy, builder, caplog, bridge):
    caplog.set_level(logging.WARNING, logger=MODULE)
    fallback = LMRequestProcessor(PromptBuilder(user_template="{context} {query}"), spy(name="fb"))
    primary = spy(name="p")
    qa_builder = PromptBuilder("{context}", "{query}")
    if bridge == "from_lm_components":
        component = Qa.from_lm_components(qa_builder, primary, [fallback])
    else:
        nested = FallbackLMRequestProcessor(qa_builder, primary, [fallback])
        component = Qa.from_lm_request_processor(nested)
    assert component.lm_invoker is not primary and component.lm_invoker.prompt.prompt_builder is qa_builder
    expected = ["fb"] if bridge == "from_lm_components" else []
    assert [f.model_name for f in component.fallback_lms] == expected
    assert primary.prompt.prompt_builder is None
    with pytest.raises(ValueError):
        getattr(Qa, bridge)(*( (PromptBuilder(user_template="{x}"), spy()) if bridge == "from_lm_components"
                               else (LMRequestProcessor(PromptBuilder(user_template="{x}"), spy()),)))
    assert [r.getMessage() for r in caplog.records] == \
        [f"{bridge} is deprecated and will be removed in v0.8."] * 2
