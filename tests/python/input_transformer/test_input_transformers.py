import pytest

from ravu_inference.input_transformer import (
    FilterEmptyInputTransformer,
    IdentityInputTransformer,
    InputTransformerChain,
)
from ravu_inference.input_transformer.input_transformer import BaseInputTransformer
from ravu_inference.schema.attachment import Attachment
from ravu_inference.schema.message import Message
from ravu_inference.schema.thinking import Thinking
from ravu_inference.schema.tool_call import ToolCall
from ravu_inference.schema.tool_result import ToolResult

# Every character str.strip() removes, one by one.
WHITESPACE = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680" + "".join(
    chr(c) for c in range(0x2000, 0x200B)
) + "\u2028\u2029\u202f\u205f\u3000"


def test_whitespace_table_is_pythons():
    assert all(not ch.strip() for ch in WHITESPACE)


@pytest.mark.parametrize("blank", ["", "   \t\n", "\xa0\xa0", "\u3000", WHITESPACE, *WHITESPACE])
def test_filter_empty_removes_blank_texts(blank):
    attachment = Attachment.from_bytes(b"%PDF-1.4 x")
    [message] = FilterEmptyInputTransformer().transform([Message.user([blank, attachment])])
    assert message.contents == [attachment]


@pytest.mark.parametrize("kept", ["  x  ", "\u200b", "\ufeff", "\n\ta"])
def test_filter_empty_keeps_texts_as_written(kept):
    [message] = FilterEmptyInputTransformer().transform([Message.user([kept])])
    assert message.contents == [kept]


@pytest.mark.parametrize(
    "content",
    [
        Thinking(),
        ToolCall(id="", name="", args={}),
        ToolResult(id="", output=""),
        Attachment.from_bytes(b"x"),
    ],
)
def test_filter_empty_keeps_any_non_text_content(content):
    [message] = FilterEmptyInputTransformer().transform([Message.user([content])])
    assert message.contents == [content]


@pytest.mark.parametrize("contents", [[""], [" ", "\u3000"], []])
def test_filter_empty_refuses_a_message_left_empty(contents):
    messages = [Message.user(["a"]), Message.user(["b"]), Message(role="user", contents=contents)]
    with pytest.raises(ValueError) as info:
        FilterEmptyInputTransformer().transform(messages)
    assert str(info.value) == (
        "Message must have at least one non-empty content. Invalid message: " + str(messages[2])
    )


def test_filter_empty_makes_new_messages_and_leaves_the_input_alone():
    original = Message(role="assistant", contents=["a", " "], metadata={"k": 1})
    untouched = Message.user(["b"])
    messages = [original, untouched]
    result = FilterEmptyInputTransformer().transform(messages)
    assert result is not messages and len(result) == 2
    assert result[0] == Message(role="assistant", contents=["a"], metadata={"k": 1})
    assert result[1] == untouched and result[1] is not untouched
    assert original.contents == ["a", " "] and messages == [original, untouched]
    assert FilterEmptyInputTransformer().transform([]) == []


def test_identity_and_empty_chain_return_the_given_list():
    messages = [Message.user(["a"])]
    assert IdentityInputTransformer().transform(messages) is messages
    assert InputTransformerChain([]).transform(messages) is messages


def test_chain_feeds_each_transformer_the_previous_result():
    seen = []

    class Recorder(BaseInputTransformer):
        def __init__(self, tag):
            super().__init__()
            self.tag = tag

        def transform(self, messages):
            seen.append((self.tag, messages))
            return messages + [Message.user([self.tag])]

    first, second = Recorder("1"), Recorder("2")
    transformers = [first, second]
    chain = InputTransformerChain(transformers)
    assert chain.transformers is transformers
    result = chain.transform([])
    assert seen[1][1] == [Message.user(["1"])]
    assert [m.contents for m in result] == [["1"], ["2"]]
    assert first._logger.name == "Recorder"


def test_chain_stops_at_the_first_error():
    calls = []

    class Spy(IdentityInputTransformer):
        def transform(self, messages):
            calls.append(1)
            return messages

    chain = InputTransformerChain([FilterEmptyInputTransformer(), Spy()])
    with pytest.raises(ValueError):
        chain.transform([Message(role="user", contents=[])])
    assert calls == []


def test_base_is_abstract():
    with pytest.raises(TypeError):
        BaseInputTransformer()

    class Explicit(BaseInputTransformer):
        def transform(self, messages):
            return super().transform(messages)

    with pytest.raises(NotImplementedError):
        Explicit().transform([])
    assert FilterEmptyInputTransformer()._logger.name == "FilterEmptyInputTransformer"
