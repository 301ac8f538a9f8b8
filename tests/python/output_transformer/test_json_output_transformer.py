import logging
import math

import pytest

from ravu_inference.output_transformer import JSONOutputTransformer
from ravu_inference.schema.events import ResponseEvent
from ravu_inference.schema.lm_output import LMOutput, LMOutputItem
from ravu_inference.schema.thinking import Thinking
from ravu_inference.schema.tool_call import ToolCall

WARNING = "Failed to parse JSON string from LM output. Fallback to original output."


def run(text):
    item = LMOutputItem(type="text", output=text)
    [result] = JSONOutputTransformer().transform(LMOutput(outputs=[item])).outputs
    return item, result


@pytest.mark.parametrize(
    "text, parsed",
    [
        ('Here is the output: {"key": "value"}', {"key": "value"}),
        ('Sure! {"a": {"b": [1, 2.5, null, true]}, "c": "}{"} Hope it helps.', {"a": {"b": [1, 2.5, None, True]}, "c": "}{"}),
        ("{}", {}),
        ('{"k": 1, "k": 2}', {"k": 2}),
        ('{"big": 123456789012345678901234567890}', {"big": 123456789012345678901234567890}),
        ('{"z": 1, "a": 2}', {"z": 1, "a": 2}),
        ('{"inf": -Infinity, "e": 1e3}', {"inf": -math.inf, "e": 1000.0}),
    ],
)
def test_one_object_becomes_structured(text, parsed, caplog):
    _, result = run(text)
    assert result.type == "structured" and result.output == parsed
    assert list(result.output) == list(parsed)
    assert [type(v) for v in result.output.values()] == [type(v) for v in parsed.values()]
    assert not caplog.records


def test_nan_parses():
    _, result = run('{"x": NaN}')
    assert math.isnan(result.output["x"])


@pytest.mark.parametrize("text", ["no braces", "", "only { open", "close } only", "} backwards {"])
def test_text_without_a_span_stays_silently(text, caplog):
    item, result = run(text)
    assert result is item and not caplog.records


@pytest.mark.parametrize(
    "text",
    [
        '{"a": 1} and {"b": 2}',
        '{"a": 1} then a stray }',
        "{key: 1}",
        "{'a': 1}",
        '{"a": 1,}',
        '{"a": "line\nbreak"}',
        "{" * 100_000 + "}" * 100_000,  # deeper than the reader goes
        '{"n": ' + "9" * 5000 + "}",  # longer than Python converts to an integer
    ],
)
def test_unparsable_text_stays_with_a_warning(text, caplog):
    caplog.set_level(logging.WARNING)
    item, result = run(text)
    assert result is item
    assert [r.getMessage() for r in caplog.records] == [WARNING]
    assert caplog.records[0].name == "JSONOutputTransformer"


def test_other_items_pass_in_place_and_events_are_untouched():
    thinking = LMOutputItem(type="thinking", output=Thinking(thinking='{"a": 1}'))
    structured = LMOutputItem(type="structured", output={"x": "{}"})
    call = LMOutputItem(type="tool_call", output=ToolCall(id="1", name="f", args={"q": "{}"}))
    output = LMOutput(outputs=[thinking, LMOutputItem(type="text", output='{"a": 1}'), structured,
                               call, LMOutputItem(type="text", output='{"b": 2}')])
    result = JSONOutputTransformer().transform(output).outputs
    assert result[0] is thinking and result[2] is structured and result[3] is call
    assert [result[1].output, result[4].output] == [{"a": 1}, {"b": 2}]
    event = ResponseEvent.content("i", '{"a": 1}')
    assert JSONOutputTransformer().transform_event(event) == [event]
