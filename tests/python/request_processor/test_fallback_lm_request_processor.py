import asyncio
import logging

import pytest

from fakes.scripted_lm_invoker import output
from ravu_inference.exceptions import ProviderAuthError, ProviderRateLimitError
from ravu_inference.prompt_builder import PromptBuilder
from ravu_inference.request_processor.lm_request_processor import (FallbackLMRequestProcessor,
                                                                   LMRequestProcessor)
from ravu_inference.schema import ModelProvider as P

KEY = "ravu.component.name"


def rate_limit():
    return ProviderRateLimitError(class_name="Spy")


# An attempt that outlives its invoker's time limit ends in the standard TimeoutError.
TIMEOUT = "timeout"


def scripted(spy, step, **kwargs):
    if step == TIMEOUT:
        return spy([("sleep", 5)], retry_config={"timeout": 0.05}, **kwargs)
    return spy(step, **kwargs)


@pytest.fixture
def chain(spy, builder):
    """A primary and two fallbacks, each scripted with one step."""

    def build(primary, first, second, name=None):
        invokers = [scripted(spy, primary, name="primary"),
                    scripted(spy, first, name="first", provider=P.ANTHROPIC),
                    scripted(spy, second, name="second")]
        fallbacks = [LMRequestProcessor(PromptBuilder(user_template=f"{i} {{question}}"), inv)
                     for i, inv in enumerate(invokers[1:], 1)]
        processor = FallbackLMRequestProcessor(builder, invokers[0], fallbacks)
        if name:
            processor = processor.with_trace_component_name(name)
        return processor, invokers

    return build


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records
            if r.levelno == logging.WARNING and r.name == "FallbackLMRequestProcessor"]


@pytest.mark.parametrize(
    "steps, result, warnings",
    [
        ((output("p"), None, None), "p", []),
        ((rate_limit(), TIMEOUT, output("s")), "s",
         ["Processor 'openai/primary' failed with ProviderRateLimitError. Falling back to next processor.",
          "Processor 'anthropic/first' failed with TimeoutError. Falling back to next processor."]),
        ((ProviderAuthError(class_name="Spy"), output("f"), None), "f",
         ["Processor 'openai/primary' failed with ProviderAuthError. Falling back to next processor."]),
    ],
)
async def test_attempts_run_in_order_until_one_succeeds(chain, caplog, steps, result, warnings):
    caplog.set_level(logging.WARNING, logger="FallbackLMRequestProcessor")
    processor, invokers = chain(*steps)
    out = await processor.process(topic="t", question="q")
    assert out.text == result and warnings_of(caplog) == warnings
    tried = [len(inv.calls) for inv in invokers]
    assert tried == [1] * (len(warnings) + 1) + [0] * (2 - len(warnings))
    # Each attempt formats with its own processor's prompt builder.
    if result == "s":
        assert invokers[2].invocations[0][0][0][-1].contents == ["2 q"]


async def test_when_every_attempt_fails_the_last_error_is_raised(chain, caplog):
    caplog.set_level(logging.WARNING, logger="FallbackLMRequestProcessor")
    last = rate_limit()
    processor, _ = chain(rate_limit(), TIMEOUT, last)
    with pytest.raises(ProviderRateLimitError) as info:
        await processor.process(topic="t", question="q")
    assert info.value is last and len(warnings_of(caplog)) == 3
    assert warnings_of(caplog)[-1].startswith("Processor 'openai/second' failed")


async def test_without_fallbacks_the_error_is_logged_and_raised(spy, builder, caplog):
    caplog.set_level(logging.WARNING, logger="FallbackLMRequestProcessor")
    processor = FallbackLMRequestProcessor(builder, scripted(spy, TIMEOUT))
    with pytest.raises(TimeoutError):
        await processor.process(topic="t", question="q")
    assert len(warnings_of(caplog)) == 1


@pytest.mark.parametrize("error", [ValueError("boom"), RuntimeError("boom"), asyncio.CancelledError()])
async def test_other_errors_end_the_cascade_at_once(chain, caplog, error):
    processor, invokers = chain(output("p"), output("f"), output("s"))

    async def invoke(*args):
        raise error

    invokers[0].invoke = invoke  # raised past the invoker's own error translation
    with pytest.raises(type(error)):
        await processor.process(topic="t", question="q")
    assert warnings_of(caplog) == [] and invokers[1].calls == []


async def test_a_prompt_error_ends_the_cascade_before_any_call(chain):
    processor, invokers = chain(output("p"), output("f"), output("s"))
    with pytest.raises(ValueError, match="Missing required keys"):
        await processor.process(question="q")  # the primary's template needs `topic`
    assert all(inv.calls == [] for inv in invokers)


async def test_every_attempt_carries_the_cascades_component_name(chain):
    processor, invokers = chain(rate_limit(), rate_limit(), output("s"), name="Cascade")
    fallback = processor._fallback_lmrp[0]
    processor._fallback_lmrp[0] = fallback.with_trace_component_name("Own")
    given = {"a": 1}
    await processor.process(topic="t", question="q", trace_attributes=given)
    sent = [inv.invocations[0][0][4] for inv in invokers]
    assert sent == [{"a": 1, KEY: "Cascade"}] * 3 and given == {"a": 1}
    assert processor._fallback_lmrp[0]._trace_component_name == "Own"


async def test_a_fallbacks_own_name_is_not_used_without_one_on_the_cascade(chain):
    processor, invokers = chain(rate_limit(), output("f"), None)
    processor._fallback_lmrp[0] = processor._fallback_lmrp[0].with_trace_component_name("Own")
    await processor.process(topic="t", question="q")
    assert invokers[1].invocations[0][0][4] is None


async def test_a_nested_cascade_runs_its_own_fallbacks(spy, builder):
    inner_fallback = LMRequestProcessor(builder, spy(output("deep"), name="deep"))
    inner = FallbackLMRequestProcessor(builder, spy(rate_limit(), name="inner"), [inner_fallback])
    outer = FallbackLMRequestProcessor(builder, spy(rate_limit(), name="outer"), [inner])
    assert (await outer.process(topic="t", question="q")).text == "deep"
    cascade = outer.to_lm_invoker_cascade()
    assert [i.model_name for i in [cascade.lm_invoker, *cascade.fallback_lms]] == ["outer", "inner"]


def test_construction_and_cascade(spy, builder):
    empty = []
    assert FallbackLMRequestProcessor(builder, spy(), empty)._fallback_lmrp is not empty
    given = [LMRequestProcessor(builder, spy(name="f1"))]
    processor = FallbackLMRequestProcessor(builder, spy(name="p"), given)
    assert processor._fallback_lmrp is given and processor._logger.name == "FallbackLMRequestProcessor"
    bound = processor.with_trace_component_name("C")
    assert type(bound) is FallbackLMRequestProcessor and bound._fallback_lmrp is given
    primary, fallbacks = processor.to_lm_invoker_cascade()
    assert primary.model_name == "p" and [f.model_name for f in fallbacks] == ["f1"]
    assert fallbacks[0] is not given[0].lm_invoker and fallbacks[0].prompt.prompt_builder is builder
    assert FallbackLMRequestProcessor(builder, spy()).to_lm_invoker_cascade().fallback_lms == []


def test_set_tools_reaches_the_primary_only(spy, builder):
    from ravu_core import Tool

    def add(x: int) -> int:
        """Adds."""
        return x

    fallback = LMRequestProcessor(builder, spy())
    processor = FallbackLMRequestProcessor(builder, spy(), [fallback])
    processor.set_tools([Tool.from_function(add)])
    assert [t.name for t in processor.lm_invoker.tools] == ["add"] and fallback.lm_invoker.tools == []
