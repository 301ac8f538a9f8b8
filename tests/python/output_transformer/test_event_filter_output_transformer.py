import pytest

from ravu_inference.output_transformer import EventFilterOutputTransformer
from ravu_inference.schema.events import ResponseEvent, ThinkingEvent
from ravu_inference.schema.lm_output import LMOutput, LMOutputItem
from ravu_core.event import Event

FAMILY = {"thinking", "thinking_start", "thinking_end"}


@pytest.mark.parametrize(
    "configured",
    [["thinking"], ["thinking_start"], ["thinking_end", "thinking"], [" thinking"], ["thinking\t"],
     ["thinking _end"]],
)
def test_configured_types_keep_their_family(configured):
    t = EventFilterOutputTransformer(configured)
    assert t.allowed_event_types == FAMILY
    for event in (ThinkingEvent.start("i"), ThinkingEvent.content("i", "x"), ThinkingEvent.end("i")):
        assert t.transform_event(event) == [event] and t.transform_event(event)[0] is event
    for event in (ResponseEvent.content("i", "x"), Event(type="THINKING_end"), Event(type="thinkingx")):
        assert t.transform_event(event) == []


@pytest.mark.parametrize("configured", [["", "thinking"], ["   "], ["_start"], [" _end "]])
def test_empty_types_are_refused(configured):
    with pytest.raises(ValueError, match="^Event type cannot be empty.$"):
        EventFilterOutputTransformer(configured)


def test_no_types_drop_everything_and_items_pass():
    t = EventFilterOutputTransformer([])
    assert t.allowed_event_types == set() and t.event_emitter is None
    assert t.transform_event(ResponseEvent.start("i")) == []
    items = [LMOutputItem(type="text", output="a"), LMOutputItem(type="thinking", output="b")]
    output = LMOutput(outputs=items)
    assert [i.output for i in t.transform(output).outputs] == ["a", "b"]


def test_base_extraction():
    extract = EventFilterOutputTransformer._extract_base_event_type
    assert [extract(t) for t in ["a_start", "a_end", "a", "a_end_start"]] == ["a", "a", "a", "a_end"]
