import logging

import pydantic
import pytest

from fakes.scripted_lm_invoker import output
from ravu_inference.component import GenericLMComponent, LMComponent, LMComponentSlot
from ravu_inference.exceptions import ProviderRateLimitError
from ravu_inference.schema import LMOutput, ModelProvider as P

KEY = "ravu.component.name"


def rate_limit():
    return ProviderRateLimitError(class_name="Spy")


def timeout_invoker(spy, **kwargs):
    return spy([("sleep", 5)], retry_config={"timeout": 0.05}, **kwargs)


class MapReduce(LMComponent):
    lm_slots = {"map": LMComponentSlot(prompt_vars={"doc"}, default_user_template="Sum {doc}"),
                "reduce": LMComponentSlot(prompt_vars={"parts"}, default_user_template="Join {parts}")}


def component_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "GenericLMComponent"]


async def test_invoke_sends_the_query_with_the_default_prompt(spy):
    answer = output("4")
    inv = spy(answer)
    component = GenericLMComponent(inv)
    given = {"a": 1, KEY: "caller"}
    assert await component.invoke("2+2?", hyperparameters={"seed": 1}, trace_attributes=given) is answer
    (args, kwargs), = inv.invocations
    messages, hyper, emitter, max_calls, trace, config = args
    assert [m.contents for m in messages] == [["2+2?"]] and hyper == {"seed": 1} and max_calls == 1
    assert trace == {"a": 1, KEY: "GenericLMComponent"} and given == {"a": 1, KEY: "caller"}
    assert config is None


async def test_run_reaches_the_entry_method(spy):
    answer = output("ok")
    assert await GenericLMComponent(spy(answer)).run(query="q") is answer


async def test_invoke_argument_rules(spy):
    component = GenericLMComponent(spy(output("x")))
    with pytest.raises(TypeError):
        await component.invoke()
    with pytest.raises(ValueError) as info:
        await component.invoke("q", slot="other")
    assert str(info.value) == "Unknown slot 'other'. Known slots are: ['default']."


async def test_further_prompt_variables_travel_with_the_query(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk")
    component = GenericLMComponent.from_config("openai/gpt-5", system_template="Be {style}.")
    builder = component.lm_invoker.prompt.prompt_builder
    assert builder.prompt_key_set == {"style", "query"}
    messages = builder.format(query="q", style="brief")
    assert [m.contents for m in messages] == [["Be brief."], ["q"]]


@pytest.mark.parametrize(
    "steps, result, warnings",
    [
        (("p", None, None), "p", 0),
        ((rate_limit(), "f", None), "f", 1),
        ((rate_limit(), "timeout", "s"), "s", 2),
    ],
)
async def test_fallbacks_in_order_with_one_warning_per_failure(spy, caplog, steps, result, warnings):
    caplog.set_level(logging.WARNING)
    made = []
    for i, step in enumerate(steps):
        name = ["primary", "first", "second"][i]
        provider = P.ANTHROPIC if i == 1 else P.OPENAI
        if step == "timeout":
            made.append(timeout_invoker(spy, name=name, provider=provider))
        else:
            made.append(spy(output(step) if isinstance(step, str) else step, name=name, provider=provider))
    component = GenericLMComponent(made[0], made[1:])
    assert (await component.invoke("q")).text == result
    expected = ["Invoker 'openai/primary' failed for slot 'default' with ProviderRateLimitError. "
                "Falling back to next invoker.",
                "Invoker 'anthropic/first' failed for slot 'default' with TimeoutError. "
                "Falling back to next invoker."][:warnings]
    assert component_warnings(caplog) == expected
    assert [len(i.calls) for i in made] == [1] * (warnings + 1) + [0] * (2 - warnings)


async def test_the_last_error_is_raised_and_other_errors_stop_at_once(spy, caplog):
    caplog.set_level(logging.WARNING)
    last = rate_limit()
    component = GenericLMComponent(spy(rate_limit()), [spy(last)])
    with pytest.raises(ProviderRateLimitError) as info:
        await component.invoke("q")
    assert info.value is last and len(component_warnings(caplog)) == 2

    lonely = GenericLMComponent(timeout_invoker(spy))
    with pytest.raises(TimeoutError):
        await lonely.invoke("q")

    class Strict(LMComponent):
        prompt_vars = {"query"}
        default_user_template = "{query} {extra}"

    fallback = spy(output("never"))
    strict = Strict(spy(output("x")), [fallback])
    with pytest.raises(ValueError, match="Missing required keys"):
        await strict._invoke_lm(query="q")
    assert fallback.calls == []


async def test_slots_are_invoked_by_name(spy):
    component = MapReduce({"map": spy(output("m")), "reduce": spy(output("r"))})
    assert (await component._invoke_lm(slot="reduce", parts="a b")).text == "r"
    with pytest.raises(ValueError) as info:
        await component._invoke_lm(slot="mapp", doc="d")
    assert str(info.value) == "Unknown slot 'mapp'. Known slots are: ['map', 'reduce']."


async def test_events_of_a_failed_attempt_stay_emitted(spy):
    class Sink:
        def __init__(self):
            self.events = []

        async def emit(self, event):
            self.events.append(event)

    sink = Sink()
    primary = spy([("emit", "partial"), rate_limit()])
    fallback = spy([("emit", "done"), output("done")])
    component = GenericLMComponent(primary, [fallback])
    assert (await component.invoke("q", event_emitter=sink)).text == "done"
    assert sink.events == ["partial", "done"]


class Answer(pydantic.BaseModel):
    value: int


@pytest.mark.parametrize("structured, expected, warning", [
    ({"a": 1}, {"a": 1}, None),
    (Answer(value=3), {"value": 3}, None),
    (None, None, "Failed to parse structured output: None"),
    ("text", None, "Failed to parse structured output: 'text'"),
])
def test_parse_structured_output(spy, caplog, structured, expected, warning):
    caplog.set_level(logging.WARNING)
    out = LMOutput()
    if structured is not None:
        out.add_structured(structured)
    component = GenericLMComponent(spy())
    result = component._parse_structured_output(out)
    assert result == expected and (not isinstance(structured, dict) or result is out.structured_output)
    assert component_warnings(caplog) == ([] if warning is None else [warning])
