import pydantic
import pytest

import ravu_inference.schema as schema
import ravu_inference.schema.stream_buffer as module
from ravu_core.schema import Chunk
from ravu_inference.schema import StreamBuffer, StreamBufferType


def test_module_surface():
    assert schema.StreamBuffer is module.StreamBuffer
    assert schema.StreamBufferType is module.StreamBufferType
    assert {"StreamBuffer", "StreamBufferType"} <= set(schema.__all__)
    assert not hasattr(module, "__all__")


def test_buffer_types_are_four_plain_texts():
    members = {k: v for k, v in vars(StreamBufferType).items() if not k.startswith("_")}
    assert members == {"CITATION": "citation", "TEXT": "text", "THINKING": "thinking",
                       "TOOL_CALL": "tool_call"}
    assert all(type(v) is str for v in members.values())
    assert StreamBufferType.__bases__ == (object,)
    assert StreamBufferType.__doc__ == "Defines stream buffer type constants."


def test_new_buffer_state_and_fresh_containers():
    a, b = StreamBuffer(), StreamBuffer()
    assert (a.id, a.type, a.text, a.thinking, a.tool_call, a.citations) == ("", "", "", "", {}, [])
    assert a.type not in vars(StreamBufferType).values()
    a.tool_call["id"] = "x"
    a.citations.append(Chunk(content="c"))
    assert b.tool_call == {} and b.citations == []
    assert list(StreamBuffer.model_fields) == ["id", "type", "text", "thinking", "tool_call",
                                                "citations"]


def test_keywords_are_validated_and_assignment_is_not():
    buffer = StreamBuffer(type=StreamBufferType.TEXT, text="t", citations=[Chunk(content="c")])
    assert buffer.type == "text" and buffer.citations[0].content == "c"
    with pytest.raises(pydantic.ValidationError):
        StreamBuffer(tool_call="not a mapping")
    buffer.tool_call = "anything"
    assert buffer.tool_call == "anything"
