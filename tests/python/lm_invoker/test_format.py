import copy

import pydantic
import pytest

from fakes.scripted_lm_invoker import Scripted
from ravu_inference.lm_invoker import BaseLMInvoker
from ravu_inference.schema import (Attachment, Message, Thinking, ToolCall, ToolResult,
                                   URLAttachment)

PNG = Attachment.from_bytes(b"\x89PNG\r\n\x1a\n" + b"0" * 16, filename="a.png")
URL = URLAttachment(url="https://example.com/a.png", mime_type="image/png")
CALL = ToolCall(id="1", name="f", args={})
RESULT = ToolResult(id="1", output="ok")
THINKING = Thinking(thinking="t")


async def test_prepare_messages_returns_the_same_list(make):
    given = [Message.user("a")]
    assert await make()._prepare_messages(given) is given


def test_format_messages_of_the_base_refuses(make):
    with pytest.raises(NotImplementedError):
        BaseLMInvoker._format_messages(make(), [])


@pytest.mark.parametrize("content, message", [
    (PNG, "`Attachment` is not supported."),
    (URL, "`URLAttachment` is not supported."),
    (CALL, "`ToolCall` is not supported."),
    (RESULT, "`ToolResult` is not supported."),
    (THINKING, "`Thinking` is not supported."),
    ("", "Text is not supported."),
    (42, "Text is not supported."),
])
def test_refusing_hooks(make, content, message):
    with pytest.raises(ValueError) as info:
        make()._parse_content(content)
    assert str(info.value) == message


def test_parse_content_dispatch_reaches_overrides(make):
    class Recording(Scripted):
        @staticmethod
        def _parse_url_attachment(content):
            return ("url", content)

        @staticmethod
        def _parse_attachment(content):
            return ("attachment", content)

        @staticmethod
        def _parse_tool_call(content):
            return ("call", content)

        @staticmethod
        def _parse_text(content, **kwargs):
            return ("text", content, kwargs)

    inv = make(cls=Recording)
    assert inv._parse_content(URL) == ("url", URL)
    assert inv._parse_content(PNG) == ("attachment", PNG)
    assert inv._parse_content(CALL, role="user") == ("call", CALL)
    assert inv._parse_content(7, role="user") == ("text", 7, {"role": "user"})


def results(*ids):
    return Message.user([ToolResult(id=i, output=i) for i in ids])


def test_merge_adjacent_tool_results():
    merge = BaseLMInvoker._merge_adjacent_tool_result_messages
    assert merge([]) == []
    run = [Message.user("q"), results("a"), results("b"), results("c"), Message.assistant("x")]
    snapshot = copy.deepcopy(run)
    merged = merge(run)
    assert [len(m.contents) for m in merged] == [1, 3, 1]
    assert [c.id for c in merged[1].contents] == ["a", "b", "c"]
    assert merged[0] is run[0] and merged[2] is run[4]
    assert run == snapshot and merge(run) == merged
    mixed = [results("a"), Message.user(["text", ToolResult(id="b", output="b")]), results("c")]
    assert merge(mixed) == mixed
    empty = Message(role="user", contents=[])
    assert [len(m.contents) for m in merge([results("a"), empty, results("b")])] == [2]


def test_optional_fields_made_required():
    schema = {
        "properties": {
            "name": {"anyOf": [{"type": "string"}, {"type": "null"}], "title": "Name",
                     "default": None},
            "count": {"anyOf": [{"type": "string"}, {"type": "integer"}, {"type": "null"}]},
            "nothing": {"anyOf": [{"type": "null"}]},
            "ref": {"anyOf": [{"$ref": "#/$defs/X"}, {"type": "null"}]},
            "inline": {"anyOf": [{"type": "string", "default": "d"}, {"type": "null"}]},
            "plain": {"type": "integer", "default": 3},
            "nested": {"type": "object", "properties": {"x": {"type": "string", "default": "y"}}},
        },
        "required": ["plain"],
    }
    result = BaseLMInvoker._handle_json_schema_optional_field(schema)
    assert result is schema
    props = schema["properties"]
    assert props["name"] == {"type": "string", "title": "Name"}
    assert props["count"] == {"anyOf": [{"type": "string"}, {"type": "integer"}]}
    assert props["nothing"] == {"anyOf": []}
    assert props["ref"] == {"$ref": "#/$defs/X"}
    assert props["inline"] == {"type": "string"}
    assert props["plain"] == {"type": "integer"}
    assert props["nested"]["properties"]["x"] == {"type": "string", "default": "y"}
    assert schema["required"] == list(props)
    assert schema["additionalProperties"] is False
    again = copy.deepcopy(schema)
    assert BaseLMInvoker._handle_json_schema_optional_field(again) == schema
    bare = {"type": "string"}
    assert BaseLMInvoker._handle_json_schema_optional_field(bare) == {"type": "string"}


class Answer(pydantic.BaseModel):
    value: int


def test_response_schema_tool():
    tool = BaseLMInvoker._create_response_schema_tool(Answer)
    assert tool.name == tool.description == "Answer"
    assert tool.input_schema == Answer.model_json_schema()
    mapping = {"title": "Result", "type": "object", "properties": {"a": {"type": "string"}}}
    tool = BaseLMInvoker._create_response_schema_tool(mapping)
    assert (tool.name, tool.description, tool.input_schema) == ("Result", "Result", mapping)
    # Providers rewrite tool schemas in place; the caller's mapping stays as it was.
    BaseLMInvoker._handle_json_schema_optional_field(tool.input_schema)
    assert "required" not in mapping
    with pytest.raises(KeyError, match="title"):
        BaseLMInvoker._create_response_schema_tool({"type": "object"})
