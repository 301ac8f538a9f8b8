import itertools
import re

import pytest

from ravu_inference.output_transformer import OutputTransformerChain, ThinkTagOutputTransformer
from ravu_inference.output_transformer.think_tag_output_transformer import ThinkTag
from ravu_inference.schema.events import ActivityEvent, ResponseEvent, ThinkingEvent
from ravu_inference.schema.lm_output import LMOutput, LMOutputItem
from ravu_inference.schema.thinking import Thinking
from ravu_inference.schema.tool_call import ToolCall

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def stream(transformer, chunks, end=True):
    events = list(transformer.transform_event(ResponseEvent.start("provider")))
    for chunk in chunks:
        events += transformer.transform_event(ResponseEvent.content("provider", chunk))
    if end:
        events += transformer.transform_event(ResponseEvent.end("provider"))
    return events


def blocks(events):
    """The (kind, text) of each block, after checking the block structure and ids."""
    result, ids, open_kind, open_id = [], set(), None, None
    for event in events:
        kind, _, edge = event.type.partition("_")
        assert event.id != "provider" and UUID4.match(event.id)
        if edge == "start":
            assert open_kind is None and event.id not in ids and event.value == ""
            open_kind, open_id = kind, event.id
            ids.add(event.id)
            result.append([kind, ""])
        else:
            assert (kind, event.id) == (open_kind, open_id)
            if edge == "end":
                open_kind = None
            else:
                result[-1][1] += event.value
    assert open_kind is None, "a block was left open"
    return [tuple(b) for b in result]


def items(text):
    output = LMOutput(outputs=[LMOutputItem(type="text", output=text)])
    return [
        ("thinking", i.output.thinking) if i.type == "thinking" else (i.type, i.output)
        for i in ThinkTagOutputTransformer().transform(output).outputs
    ]


CASES = [
    ("<think>abc</think>xyz", [("thinking", "abc"), ("response", "xyz")]),
    ("Hello <think>abc</think> world", [("response", "Hello "), ("thinking", "abc"), ("response", " world")]),
    ("<think>a</think>b<think>c</think>d", [("thinking", "a"), ("response", "b"), ("thinking", "c"), ("response", "d")]),
    ("<think>a<think>b</think>c", [("thinking", "a<think>b"), ("response", "c")]),
    ("abc</think>xyz", [("response", "abc</think>xyz")]),
    ("<think>unclosed", [("thinking", "unclosed")]),
    ("<think>abc</think>", [("thinking", "abc")]),
    ("<think>abc</think>\n\nxyz", [("thinking", "abc"), ("response", "\n\nxyz")]),
    ("a < b <thinking> <think", [("response", "a < b <thinking> <think")]),
    ("<think>x</thin", [("thinking", "x</thin")]),
    ("no tags", [("response", "no tags")]),
]


@pytest.mark.parametrize("text, expected", CASES)
def test_every_split_of_a_stream_gives_the_same_blocks(text, expected):
    assert blocks(stream(ThinkTagOutputTransformer(), [text])) == expected
    for cut in range(1, len(text)):
        assert blocks(stream(ThinkTagOutputTransformer(), [text[:cut], text[cut:]])) == expected, cut
    for a, b in itertools.combinations(range(1, len(text)), 2):
        chunks = [text[:a], text[a:b], text[b:]]
        assert blocks(stream(ThinkTagOutputTransformer(), chunks)) == expected, (a, b)
    assert blocks(stream(ThinkTagOutputTransformer(), list(text))) == expected


@pytest.mark.parametrize("text, expected", CASES)
def test_final_output_splits_like_the_stream(text, expected):
    assert items(text) == [("text" if k == "response" else k, v) for k, v in expected]


def test_worked_stream_in_one_chunk():
    events = stream(ThinkTagOutputTransformer(), ["<think>abc</think>xyz"])
    assert [(e.type, e.value) for e in events] == [
        ("thinking_start", ""), ("thinking", "abc"), ("thinking_end", ""),
        ("response_start", ""), ("response", "xyz"), ("response_end", ""),
    ]
    assert all(type(e) is ThinkingEvent for e in events[:3])
    assert all(type(e) is ResponseEvent for e in events[3:])
    assert len({e.id for e in events[:3]}) == len({e.id for e in events[3:]}) == 1


def test_empty_thinking_block_and_empty_texts():
    events = stream(ThinkTagOutputTransformer(), ["<think></think>xyz"])
    assert [e.type for e in events[:2]] == ["thinking_start", "thinking_end"]
    assert items("<think></think>xyz") == [("text", "xyz")]
    assert stream(ThinkTagOutputTransformer(), ["", ""]) == []
    assert items("") == []


def test_held_back_text_is_flushed_in_the_current_mode():
    t = ThinkTagOutputTransformer()
    first = t.transform_event(ResponseEvent.content("p", "ab<th"))
    assert [e.value for e in first] == ["", "ab"]  # "<th" waits for the next chunk
    end = t.transform_event(ResponseEvent.end("p"))
    assert [(e.type, e.value) for e in end] == [("response", "<th"), ("response_end", "")]
    assert t.response_id == "" and t._pending_text == ""


async def test_stream_without_provider_end_is_closed_by_flush(recorder):
    chain = OutputTransformerChain([ThinkTagOutputTransformer()], recorder.emitter)
    await chain.emit(ResponseEvent.content("p", "<think>abc</thi"))
    await chain.flush()
    assert blocks(recorder.events) == [("thinking", "abc</thi")]
    count = len(recorder.events)
    await chain.flush()  # nothing left open
    assert len(recorder.events) == count


def test_other_events_pass_in_place():
    t = ThinkTagOutputTransformer()
    activity = ActivityEvent(id="a", value={})
    own_thinking = ThinkingEvent.content("m", "model thought")
    out = t.transform_event(ResponseEvent.content("p", "<think>x"))
    assert t.transform_event(activity) == [activity] and t.transform_event(own_thinking)[0] is own_thinking
    assert t.thinking is True and t.thinking_id == out[0].id
    assert t.transform_event(ResponseEvent.end("p"))[0].type == "thinking_end"
    assert t.transform_event(ResponseEvent.end("p")) == []
    assert (t.thinking, t.response_id, t.thinking_id) == (False, "", "")


def test_output_items_of_other_types_pass_and_items_split_alone():
    call = LMOutputItem(type="tool_call", output=ToolCall(id="1", name="f", args={}))
    thought = LMOutputItem(type="thinking", output=Thinking(thinking="<think>x</think>"))
    output = LMOutput(outputs=[call, LMOutputItem(type="text", output="a<think>b"),
                               LMOutputItem(type="text", output="c</think>d"), thought])
    result = ThinkTagOutputTransformer().transform(output).outputs
    assert result[0] is call and result[-1] is thought
    assert [(i.type, getattr(i.output, "thinking", i.output)) for i in result[1:-1]] == [
        ("text", "a"), ("thinking", "b"), ("text", "c</think>d"),
    ]
    assert result[2].output == Thinking(thinking="b")


def test_constants_and_construction(recorder):
    assert (ThinkTag.PREFIX, ThinkTag.SUFFIX) == ("<think>", "</think>")
    t = ThinkTagOutputTransformer(recorder.emitter)
    assert t.event_emitter is recorder.emitter
    assert (t.thinking, t.response_id, t.thinking_id) == (False, "", "")
    assert t._logger.name == "ThinkTagOutputTransformer"


def test_subclass_overrides_of_the_steps_take_part():
    class Tagged(ThinkTagOutputTransformer):
        def _start_response(self, events):
            events.append(ResponseEvent.content("marker", "opening"))
            super()._start_response(events)

        def _add_output_item(self, items, text):
            super()._add_output_item(items, text.upper())

    t = Tagged()
    events = stream(t, ["x<thi", "nk>y</think>z"])
    assert [e.value for e in events if e.id == "marker"] == ["opening", "opening"]
    assert blocks([e for e in events if e.id != "marker"]) == [
        ("response", "x"), ("thinking", "y"), ("response", "z"),
    ]
    output = Tagged().transform(LMOutput(outputs=[LMOutputItem(type="text", output="a<think>b")]))
    assert [i.output if i.type == "text" else i.output.thinking for i in output.outputs] == ["A", "B"]


def test_stream_after_an_unclosed_output_still_opens_its_block():
    t = ThinkTagOutputTransformer()
    t.transform(LMOutput(outputs=[LMOutputItem(type="text", output="a<think>b")]))
    assert t.thinking is True and t.thinking_id == ""
    assert blocks(stream(t, ["c</think>d"])) == [("thinking", "c"), ("response", "d")]
