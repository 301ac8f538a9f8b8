import pydantic
import pytest

from ravu_core.schema import Chunk
from ravu_inference.schema import (
    Attachment,
    CodeExecResult,
    LMOutput,
    LMOutputItem,
    LMOutputType,
    MCPCall,
    Thinking,
    TokenUsage,
    ToolCall,
)

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16


class Answer(pydantic.BaseModel):
    value: int


def test_empty_output():
    out = LMOutput()
    assert out.text == "" and out.structured_output is None
    for name in ["texts", "structured_outputs", "attachments", "tool_calls", "thinkings",
                 "citations", "code_exec_results", "mcp_calls"]:
        assert getattr(out, name) == []
    assert str(out) == repr(out) == "LMOutput()"
    assert str(LMOutput(duration=0.0, finish_details={}, metadata={})) == "LMOutput()"


def test_builders_chain_and_keep_order():
    call = ToolCall(id="c1", name="f", args={})
    out = LMOutput()
    assert out.add_text("first").add_tool_call(call).add_text("second") is out
    assert out.text == "first" and out.texts == ["first", "second"]
    assert out.tool_calls == [call] and out.tool_calls[0] is call
    assert [item.type for item in out.outputs] == ["text", "tool_call", "text"]
    assert out.add_text([]) is out and len(out.outputs) == 3


@pytest.mark.parametrize("builder,prop,value", [
    ("add_attachment", "attachments", Attachment.from_bytes(PNG, "a.png")),
    ("add_tool_call", "tool_calls", ToolCall(id="1", name="f", args={})),
    ("add_structured", "structured_outputs", Answer(value=1)),
    ("add_thinking", "thinkings", Thinking(thinking="t")),
    ("add_citation", "citations", Chunk(content="c")),
    ("add_code_exec_result", "code_exec_results", CodeExecResult(code="1+1")),
    ("add_mcp_call", "mcp_calls", MCPCall(tool_name="t")),
])
def test_each_kind_stores_the_same_instance(builder, prop, value):
    out = getattr(LMOutput(), builder)([value, value])
    values = getattr(out, prop)
    assert len(values) == 2 and all(v is value for v in values)
    values.append("x")
    assert len(getattr(out, prop)) == 2  # a new list on each access


def test_structured_values_stay_as_given():
    out = LMOutput().add_structured([{"a": 1}, Answer(value=2)])
    assert out.structured_output == {"a": 1}
    assert isinstance(out.structured_outputs[1], Answer)
    # A mapping given to a text builder is stored as it is.
    assert LMOutput().add_text({"k": "v"}).text == {"k": "v"}


@pytest.mark.parametrize("value", [None, 3, ("a",), ["ok", None], ["ok", ["nested"]]])
def test_bad_values_add_nothing(value):
    out = LMOutput().add_text("kept")
    with pytest.raises(pydantic.ValidationError):
        out.add_text(value)
    assert out.texts == ["kept"]


def test_item_of_unknown_kind_is_stored_and_printed_but_not_selected():
    item = LMOutputItem(type="audio", output="x")
    out = LMOutput(outputs=[item, {"type": "text", "output": "t"}])
    assert out.texts == ["t"] and out.outputs[0] is item
    assert str(item) == repr(item) == "LMOutputItem(type='audio', output='x')"


def test_internal_add_accepts_members_and_texts():
    out = LMOutput()
    out._add_output(LMOutputType.THINKING, Thinking())
    out._add_output("text", "t")
    assert [i.type for i in out.outputs] == ["thinking", "text"]
    assert type(out.outputs[0].type) is str


def test_text_form():
    out = LMOutput(finish_details={"finish_reason": "stop"}, duration=1.25).add_text(["Hello", "world"])
    assert str(out) == repr(out) == (
        "LMOutput(\n"
        "    outputs=[\n"
        "        LMOutputItem(type='text', output='Hello'),\n"
        "        LMOutputItem(type='text', output='world')\n"
        "    ],\n"
        "    duration=1.25,\n"
        "    finish_details={'finish_reason': 'stop'}\n"
        ")")
    usage = LMOutput(token_usage=TokenUsage(), metadata={"id": "r1"})
    assert str(usage) == (
        "LMOutput(\n    token_usage=" + str(TokenUsage()) + ",\n    metadata={'id': 'r1'}\n)")


def test_long_values_print_in_full_and_subclass_keeps_fixed_name():
    class Mine(LMOutput):
        pass

    text = "x" * 5000
    assert text in str(Mine().add_text(text)) and str(Mine(duration=2.0)).startswith("LMOutput(")


def test_construction_defaults_are_fresh_and_unknown_keywords_dropped():
    a, b = LMOutput(), LMOutput(surprise=1)
    a.add_text("x")
    a.metadata["k"] = 1
    assert b.outputs == [] and b.metadata == {} and not hasattr(b, "surprise")
    assert LMOutput(token_usage={"input_tokens": 2}).token_usage.input_tokens == 2
    with pytest.raises(pydantic.ValidationError):
        LMOutput(duration="soon")
    with pytest.raises(pydantic.ValidationError):
        LMOutputItem(type="text")
