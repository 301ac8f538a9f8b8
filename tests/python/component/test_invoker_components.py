"""EMComponent and DMComponent: one invoker each, reached only through its `invoke`, with
the component's name stamped on a new trace mapping per call."""

import importlib
import logging

import pytest

import ravu_core
from ravu_inference.component import DMComponent, EMComponent
from ravu_inference.dm_invoker import OpenAIDMInvoker
from ravu_inference.em_invoker import OpenAIEMInvoker

NAME = "ravu.component.name"


class Spy:
    """Any object with an `invoke` coroutine serves as the invoker."""

    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    async def invoke(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return self.result


# Each component with the attribute holding its invoker and one call of its protected
# operation: (positional arguments, the positional arguments the invoker receives).
EM = pytest.param(EMComponent, "em_invoker", "_invoke_em", ("text",), ("text",), id="em")
DM = pytest.param(DMComponent, "dm_invoker", "_invoke_dm", ({"s": 1}, {"q": "question"}),
                  ({"s": 1}, {"q": "question"}), id="dm")
BOTH = pytest.mark.parametrize("cls, slot, operation, args, received", [EM, DM])


class Mine(EMComponent):
    pass


class MyDM(DMComponent):
    pass


class Renamed(EMComponent):
    def _get_trace_component_name(self):
        return "ranker-v2"


@BOTH
@pytest.mark.parametrize("given, shown", [
    (None, {}),
    ({}, {}),
    ({"tenant": "t1", NAME: "caller's"}, {"tenant": "t1"}),
])
async def test_each_call_gets_a_new_stamped_mapping(cls, slot, operation, args, received, given, shown):
    result = object()
    spy = Spy(result)
    component = cls(spy)
    before = dict(given) if given is not None else None
    assert getattr(component, slot) is spy
    assert await getattr(component, operation)(*args, trace_attributes=given) is result
    assert await getattr(component, operation)(*args, trace_attributes=given, hyperparameters={"k": 1}) is result
    (args1, kw1), (args2, kw2) = spy.calls
    assert args1 == args2 == received
    assert kw1 == {"hyperparameters": None, "trace_attributes": {**shown, NAME: cls.__name__}}
    assert kw2["hyperparameters"] == {"k": 1}
    assert kw1["trace_attributes"] is not kw2["trace_attributes"]
    assert given is None or (given == before and kw1["trace_attributes"] is not given)


@pytest.mark.parametrize("cls, expected", [(Mine, "Mine"), (Renamed, "ranker-v2"), (MyDM, "MyDM")])
async def test_the_concrete_class_or_its_hook_names_the_component(cls, expected):
    spy = Spy()
    component = cls(spy)
    if isinstance(component, DMComponent):
        await component._invoke_dm({}, {"q": "x"})
    else:
        await component._invoke_em(["a"])
    assert spy.calls[0][1]["trace_attributes"] == {NAME: expected}
    assert component._get_trace_component_name() == expected


@BOTH
async def test_invoker_errors_pass_through_and_a_bad_mapping_stops_before_the_call(cls, slot, operation, args,
                                                                                  received):
    failing = Spy(error=TimeoutError("slow"))
    with pytest.raises(TimeoutError, match="slow"):
        await getattr(cls(failing), operation)(*args)
    untouched = Spy()
    with pytest.raises((TypeError, ValueError, AttributeError)):
        await getattr(cls(untouched), operation)(*args, trace_attributes=42)
    assert untouched.calls == []


@BOTH
async def test_no_type_check_and_no_base_constructor(cls, slot, operation, args, received):
    component = cls(None)
    assert getattr(component, slot) is None and isinstance(component, ravu_core.Component)
    with pytest.raises(AttributeError):
        await getattr(component, operation)(*args)


@pytest.mark.parametrize("reference, candidates, expected", [
    ([1.0, 0.0], [], []),
    ([1.0, 0.0], None, []),
    ([1.0, 0.0], [[2.0, 0.0], [0.0, 3.0], [-1.0, 0.0]], [1.0, 0.0, -1.0]),
])
def test_similarities(reference, candidates, expected):
    scores = EMComponent(Spy())._calculate_similarities(reference, candidates)
    assert scores == pytest.approx(expected) and type(scores) is list


class WithExtra(EMComponent):
    def __init__(self, em_invoker, label):
        super().__init__(em_invoker)
        self.label = label


class DMWithExtra(DMComponent):
    def __init__(self, dm_invoker, label):
        super().__init__(dm_invoker)
        self.label = label


@pytest.mark.parametrize("cls, model_id, invoker_class, slot", [
    (WithExtra, "openai/text-embedding-3-small", OpenAIEMInvoker, "em_invoker"),
    (DMWithExtra, "openai/gpt-6-luna", OpenAIDMInvoker, "dm_invoker"),
])
def test_from_config_builds_the_subclass_on_a_factory_invoker(cls, model_id, invoker_class, slot):
    component = cls.from_config(model_id, "sk-test", {"retry_config": {"timeout": 5.0}}, label="x")
    invoker = getattr(component, slot)
    assert type(component) is cls and component.label == "x"
    assert type(invoker) is invoker_class and invoker.model_name == model_id.split("/")[1]
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{slot}'"):
        cls.from_config(model_id, "sk-test", label="x", **{slot: Spy()})


@pytest.mark.parametrize("cls, factory", [
    (EMComponent, "ravu_inference.em_invoker.build_em_invoker"),
    (DMComponent, "ravu_inference.dm_invoker.build_dm_invoker"),
])
def test_from_config_passes_none_for_what_is_omitted(monkeypatch, cls, factory):
    seen = []
    module = importlib.import_module(factory)
    monkeypatch.setattr(module, factory.rsplit(".", 1)[1], lambda **kw: seen.append(kw) or Spy())
    cls.from_config("openai/m")
    assert seen == [{"model_id": "openai/m", "credentials": None, "config": None}]
    with pytest.raises(ValueError, match="Invalid model provider: 'anthropic'"):
        monkeypatch.undo()
        cls.from_config("anthropic/claude", "k")


def test_dm_beta_notice_comes_from_the_invoker_only(caplog):
    caplog.set_level(logging.DEBUG)
    DMComponent(Spy())
    assert caplog.records == []
    component = DMComponent.from_config("openai/gpt-6-luna", "sk-test")
    sources = {r.name for r in caplog.records}
    assert not any("component" in name for name in sources)
    beta = [r for r in caplog.records if "currently in beta" in r.getMessage()]
    assert len(beta) == 1 and beta[0].levelno == logging.INFO
    assert any(r.getMessage().startswith("Building 'OpenAIDMInvoker'") for r in caplog.records)
    assert type(component.dm_invoker) is OpenAIDMInvoker


async def test_empty_questions_fail_in_the_invoker_before_any_request():
    component = DMComponent.from_config("openai/gpt-6-luna", "sk-test", {"model_kwargs": {"base_url": "http://127.0.0.1:9"}})
    with pytest.raises(ValueError, match="^`questions` must contain at least one question.$"):
        await component._invoke_dm({"s": 1}, {})
