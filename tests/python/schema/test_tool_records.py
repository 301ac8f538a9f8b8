import pydantic
import pytest

from ravu_inference.schema import Thinking, ToolCall, ToolResult


def test_thinking_defaults_to_empty_texts():
    t = Thinking()
    assert (t.id, t.thinking, t.type, t.data) == ("", "", "", "")


def test_tool_call_fields():
    call = ToolCall(id="c1", name="f", args={})
    assert call.data is None and call.args == {}
    assert ToolCall(id="c1", name="f", args={}, data=b"").data == b""
    nested = {"a": {"b": [1, {"c": None}]}}
    assert ToolCall(id="c", name="f", args=nested).args == nested
    assert ToolResult(id="x", output="").output == ""


@pytest.mark.parametrize("cls,kwargs", [
    (ToolCall, {"name": "f", "args": {}}),
    (ToolCall, {"id": "c", "args": {}}),
    (ToolCall, {"id": "c", "name": "f"}),
    (ToolCall, {"id": 1, "name": "f", "args": {}}),
    (ToolCall, {"id": "c", "name": "f", "args": "{}"}),
    (ToolCall, {"id": "c", "name": "f", "args": {1: "x"}}),
    (ToolResult, {"id": "c"}),
    (ToolResult, {"id": "c", "output": 3}),
    (ToolResult, {"id": "c", "output": {"a": 1}}),
    (Thinking, {"thinking": 1}),
])
def test_wrong_fields_fail_validation(cls, kwargs):
    with pytest.raises(pydantic.ValidationError):
        cls(**kwargs)
