import pytest

from ravu_inference.exceptions import MissingOutputItemError
from ravu_inference.output_transformer import ValidationOutputTransformer
from ravu_inference.schema.enums import ValidationOutputMode
from ravu_inference.schema.events import ResponseEvent
from ravu_inference.schema.lm_output import LMOutput, LMOutputItem
from ravu_inference.schema.thinking import Thinking


def output(*types):
    values = {"text": "t", "structured": {"a": 1}, "thinking": Thinking(thinking="x")}
    return LMOutput(outputs=[LMOutputItem(type=t, output=values[t]) for t in types])


ALL_PREFIX = "Missing required LM output item types: "
ANY_PREFIX = "At least one of these LM output item types must be present: "


@pytest.mark.parametrize(
    "required, mode, present, message",
    [
        ({"text", "structured"}, "all", ["text"], ALL_PREFIX + "structured."),
        ({"tool_call", "text"}, ValidationOutputMode.ALL, [], ALL_PREFIX + "text, tool_call."),
        ({"tool_call", "text"}, "any", ["thinking"], ANY_PREFIX + "text, tool_call."),
        ({"video"}, "all", ["text", "structured"], ALL_PREFIX + "video."),
        ({"b", "B", "a"}, "all", [], ALL_PREFIX + "B, a, b."),
    ],
)
def test_missing_types_fail(required, mode, present, message):
    given = output(*present)
    before = given.outputs
    with pytest.raises(MissingOutputItemError) as info:
        ValidationOutputTransformer(required, mode).transform(given)
    assert message in str(info.value)
    assert info.value.code == "RAVU-INF-MISSING-OUTPUT-ITEM"
    assert given.outputs is before


@pytest.mark.parametrize(
    "required, mode, present",
    [
        ({"text", "structured"}, "any", ["text"]),
        ({"text", "structured"}, "all", ["thinking", "structured", "text"]),
        ({"text", "structured"}, ValidationOutputMode.ANY, ["thinking", "structured", "text"]),
    ],
)
def test_present_types_pass_the_same_output(required, mode, present):
    given = output(*present)
    items = list(given.outputs)
    before = given.outputs
    assert ValidationOutputTransformer(required, mode).transform(given) is given
    assert given.outputs is before and given.outputs == items


@pytest.mark.parametrize("output_types", [set(), None, ["text"], frozenset({"text"}), "text"])
def test_output_types_must_be_a_non_empty_set(output_types):
    with pytest.raises(ValueError, match="^output_types must be a non-empty set of strings.$"):
        ValidationOutputTransformer(output_types)


def test_mode_and_fields():
    required = {"text"}
    t = ValidationOutputTransformer(required)
    assert t.output_types is required and t.mode is ValidationOutputMode.ALL
    assert ValidationOutputTransformer(required, "any").mode is ValidationOutputMode.ANY
    with pytest.raises(ValueError):
        ValidationOutputTransformer(required, "some")
    event = ResponseEvent.content("i", "x")
    assert t.transform_event(event) == [event] and t.event_emitter is None
