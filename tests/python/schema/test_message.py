import pydantic
import pytest

from ravu_inference.schema import (
    Attachment,
    LMInput,
    Message,
    MessageRole,
    Thinking,
    ToolCall,
    ToolResult,
    UploadedAttachment,
    URLAttachment,
)

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16


def single_contents():
    return [
        "hello",
        ToolCall(id="c1", name="f", args={}),
        ToolResult(id="c1", output="done"),
        Thinking(thinking="hmm"),
        Attachment.from_bytes(PNG, "a.png"),
        URLAttachment(url="https://example.com/a.png", mime_type="image/png"),
        UploadedAttachment(id="file-1", provider="openai"),
    ]


@pytest.mark.parametrize("content", single_contents(), ids=lambda c: type(c).__name__)
def test_one_content_is_wrapped_as_the_same_object(content):
    message = Message.user(content)
    assert len(message.contents) == 1 and message.contents[0] is content


@pytest.mark.parametrize("factory,role", [
    (Message.system, "system"), (Message.user, "user"), (Message.assistant, "assistant"),
])
def test_factories_give_their_roles_and_keep_lists(factory, role):
    call = ToolCall(id="c1", name="f", args={"x": [1, {"y": 2}]})
    message = factory(["a", call])
    assert message.role == role and message.role is MessageRole(role)
    assert message.contents == ["a", call] and message.contents[1] is call
    assert factory([]).contents == []


@pytest.mark.parametrize("metadata", [None, {}])
def test_empty_metadata_becomes_a_new_mapping(metadata):
    a, b = Message.user("x", metadata), Message.user("y", metadata)
    a.metadata["k"] = 1
    assert b.metadata == {} and (metadata is None or metadata == {})
    assert Message.user("x", {"k": [1]}).metadata == {"k": [1]}


def test_factories_build_through_the_subclass_and_its_own_create_message():
    calls = []

    class Tagged(Message):
        @classmethod
        def _create_message(cls, role, contents, metadata=None):
            calls.append(role)
            return super()._create_message(role, contents, {"tag": True})

    message = Tagged.assistant("hi")
    assert type(message) is Tagged and message.metadata == {"tag": True}
    assert calls == [MessageRole.ASSISTANT]

    class Plain(Message):
        pass

    assert type(Plain.system("s")) is Plain


def test_role_text_is_read_as_the_member():
    assert Message(role="user", contents=["a"]).role is MessageRole.USER


@pytest.mark.parametrize("kwargs", [
    {"role": "User", "contents": []},
    {"role": "tool", "contents": []},
    {"role": "user", "contents": "abc"},
    {"role": "user", "contents": [1]},
    {"role": "user", "contents": [None]},
    {"role": "user", "contents": [], "metadata": {1: "x"}},
    {"contents": []},
])
def test_bad_messages_fail_validation(kwargs):
    with pytest.raises(pydantic.ValidationError):
        Message(**kwargs)


@pytest.mark.parametrize("contents", [None, {"a": 1}])
def test_factory_lets_the_record_reject_what_is_no_content(contents):
    with pytest.raises(pydantic.ValidationError):
        Message.user(contents)


def test_text_form_is_the_generic_record_form():
    message = Message.user("hi")
    assert str(message) == repr(message) == (
        "Message(role=<MessageRole.USER: 'user'>, contents=['hi'], metadata={})")


def test_lm_input_accepts_its_three_forms():
    adapter = pydantic.TypeAdapter(LMInput)
    conversation = [Message.user("a")]
    assert adapter.validate_python(conversation)[0] is conversation[0]
    assert adapter.validate_python(["a", ToolResult(id="1", output="x")])[0] == "a"
    assert adapter.validate_python("text") == "text"
