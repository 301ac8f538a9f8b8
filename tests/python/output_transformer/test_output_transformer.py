import pytest

from ravu_inference.output_transformer import IdentityOutputTransformer
from ravu_inference.output_transformer.output_transformer import BaseOutputTransformer
from ravu_inference.schema.events import ResponseEvent
from ravu_inference.schema.lm_output import LMOutput, LMOutputItem
from ravu_inference.schema.token_usage import TokenUsage


class Expand(BaseOutputTransformer):
    """Drops items and events holding "drop", doubles those holding "two"."""

    def _transform_output_item(self, output_item):
        if output_item.output == "fail":
            raise RuntimeError("hook failed")
        return {"drop": [], "two": [output_item, output_item]}.get(output_item.output, [output_item])

    def _transform_event(self, event):
        return {"drop": [], "two": [event, ResponseEvent.content("x", "second")]}.get(
            event.value, [event]
        )


def items(*texts):
    return [LMOutputItem(type="text", output=t) for t in texts]


def test_transform_rewrites_items_in_place():
    output = LMOutput(outputs=items("a", "drop", "two", "b"), token_usage=TokenUsage(input_tokens=3))
    before = output.outputs
    result = Expand().transform(output)
    assert result is output and output.outputs is not before
    assert [i.output for i in output.outputs] == ["a", "two", "two", "b"]
    assert output.outputs[1] is before[2] and len(before) == 4
    assert output.token_usage.input_tokens == 3


def test_identity_keeps_the_same_objects():
    output = LMOutput(outputs=items("a", "b"))
    before = output.outputs
    IdentityOutputTransformer().transform(output)
    assert output.outputs is not before and all(x is y for x, y in zip(output.outputs, before))
    empty = LMOutput()
    old = empty.outputs
    assert IdentityOutputTransformer().transform(empty).outputs == [] and empty.outputs is not old


def test_failing_hook_leaves_the_items():
    output = LMOutput(outputs=items("a", "fail"))
    before = output.outputs
    with pytest.raises(RuntimeError):
        Expand().transform(output)
    assert output.outputs is before


def test_transform_event_needs_no_emitter():
    event = ResponseEvent.content("i", "two")
    assert [e.value for e in Expand().transform_event(event)] == ["two", "second"]
    assert IdentityOutputTransformer().transform_event(event)[0] is event


@pytest.mark.parametrize("value", ["a", "drop"])
async def test_emit_without_emitter_fails_before_the_hook(value):
    seen = []

    class Spy(IdentityOutputTransformer):
        def _transform_event(self, event):
            seen.append(event)
            return [event]

    with pytest.raises(ValueError, match="^Event emitter must be set to emit events.$"):
        await Spy().emit(ResponseEvent.content("i", value))
    assert seen == []


async def test_emit_sends_the_hook_results_in_order(recorder):
    event = ResponseEvent.content("i", "a")
    await IdentityOutputTransformer(recorder.emitter).emit(event)
    assert recorder.events[0] is event
    transformer = Expand(event_emitter=recorder.emitter)
    await transformer.emit(ResponseEvent.content("i", "drop"))
    await transformer.emit(ResponseEvent.content("i", "two"))
    assert [e.value for e in recorder.events] == ["a", "two", "second"]


def test_base_contract():
    with pytest.raises(TypeError):
        BaseOutputTransformer()
    t = IdentityOutputTransformer()
    assert t.event_emitter is None and t._logger.name == "IdentityOutputTransformer"
    assert t.flush_events() == []
