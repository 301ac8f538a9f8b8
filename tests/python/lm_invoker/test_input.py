import logging

import pytest

from fakes.scripted_lm_invoker import Scripted
from ravu_inference.schema import (Attachment, AttachmentContextConfig, AttachmentType,
                                   ContentPolicy, Message, MessageRole, TextConstraint, Thinking,
                                   ToolCall, ToolResult, UploadedAttachment, URLAttachment)

PDF = Attachment.from_bytes(b"%PDF-1.4 hello", filename="a.pdf")
TEXT_FILE = Attachment.from_bytes(b"hello", filename="a.txt")
PNG_URL = URLAttachment(url="https://example.com/a.png", mime_type="image/png")
CALL = ToolCall(id="1", name="f", args={})
RESULT = ToolResult(id="1", output="ok")


class Files(Scripted):
    _supported_attachments = {AttachmentType.DOCUMENT, AttachmentType.IMAGE}
    _supported_url_attachments = {AttachmentType.IMAGE}


class SplitsSystem(Scripted):
    def _handle_system_message(self, messages):
        messages, system = self._separate_system_message(messages)
        return messages, {"system": system}


@pytest.mark.parametrize("given, contents", [("hi", ["hi"]), (["a", PDF], ["a", PDF])])
def test_plain_input_becomes_one_user_message(make, given, contents):
    messages, config = make(cls=Files)._process_input(given, None)
    assert messages == [Message.user(contents)] and config == {}


@pytest.mark.parametrize("policy", [None, {}])
def test_message_list_is_a_new_list_and_caller_is_untouched(make, policy):
    caller = [Message.user("a"), Message.assistant("b")]
    snapshot = [m.model_copy(deep=True) for m in caller]
    messages, _ = make(content_policy=policy)._process_input(caller, None)
    assert messages is not caller and messages == caller
    messages.append(Message.user("c"))
    assert len(caller) == 2
    assert caller == snapshot


@pytest.mark.parametrize("messages, error", [
    ([], "Messages cannot be empty. Invalid messages: []"),
    ([Message(role="user", contents=[])], "Message contents cannot be empty. Invalid message: "),
    ([Message.system("a"), Message(role="system", contents=["a", "b"])],
     "System message must be a single string. Invalid system message: ['a', 'b']"),
    ([Message(role="system", contents=[TEXT_FILE])], "System message must be a single string."),
    ([Message.user(CALL)], "'ToolCall' is not supported in 'user' messages."),
    ([Message.user(Thinking(thinking="t"))], "'Thinking' is not supported in 'user' messages."),
    ([Message.assistant(RESULT)], "'ToolResult' is not supported in 'assistant' messages."),
    ([Message.assistant(PDF)], "'Attachment' is not supported in 'assistant' messages."),
    ([Message.assistant(PNG_URL)], "'Attachment' is not supported in 'assistant' messages."),
])
def test_validation_messages(make, messages, error):
    with pytest.raises(ValueError) as info:
        make(cls=Files)._process_input(messages, None)
    assert str(info.value).startswith(error)


def test_unsupported_content_type(make):
    inv = make()
    with pytest.raises(ValueError, match=r"^Unsupported message content type: 'int'\.$"):
        inv._validate_message_content(MessageRole.USER, 5)
    with pytest.raises(ValueError, match="^Messages must be a list of messages. Invalid messages: x$"):
        inv._validate_messages("x")


def test_assistant_attachments_when_supported(make):
    class Assistant(Files):
        _supports_assistant_attachments = True

    make(cls=Assistant)._validate_messages([Message.assistant([PDF, PNG_URL])])


@pytest.mark.parametrize("content, error", [
    (TEXT_FILE, "Unsupported attachment type: document. Supported types: None."),
    (PDF, "Unsupported attachment type: document. Supported types: None."),
    (PNG_URL, "Unsupported URL attachment type: image. Supported types: None."),
])
def test_attachment_tables_of_the_base(make, content, error):
    with pytest.raises(ValueError) as info:
        make()._validate_attachment(content)
    assert str(info.value) == error


def test_attachment_tables_are_kept_apart(make):
    inv = make(cls=Files)
    inv._validate_attachment(PDF)
    inv._validate_attachment(PNG_URL)
    with pytest.raises(ValueError, match="^Unsupported URL attachment type: document. Supported types: image.$"):
        inv._validate_attachment(URLAttachment(url="https://example.com/a.pdf",
                                               mime_type="application/pdf"))
    audio = Attachment.from_bytes(b"x", filename="a.wav")
    audio.mime_type = "audio/wav"
    with pytest.raises(ValueError, match="^Unsupported attachment type: audio. Supported types: "):
        inv._validate_attachment(audio)


@pytest.mark.parametrize("mime", ["image", "image/png/x"])
def test_malformed_mime_type(make, mime):
    odd = Attachment.from_bytes(b"x", filename="a.png")
    odd.mime_type = mime
    with pytest.raises(ValueError):
        make(cls=Files)._validate_attachment(odd)


def test_uploaded_attachments_are_tested_by_provider(make):
    inv = make()
    inv._validate_attachment(UploadedAttachment(id="f", provider="openai", mime_type="font/ttf"))
    with pytest.raises(ValueError) as info:
        inv._validate_attachment(UploadedAttachment(id="f", provider="anthropic"))
    assert str(info.value) == ("Uploaded attachment with provider type 'anthropic' is not "
                               "supported by 'Scripted'.")


def test_role_is_checked_before_the_attachment_tables(make):
    with pytest.raises(ValueError, match="'Attachment' is not supported in 'assistant'"):
        make()._validate_messages([Message.assistant(PDF)])


def test_content_policy_constrains_every_item(make):
    policy = ContentPolicy(text=[TextConstraint(max_size=3)])
    caller = [Message.system("abcdef"), Message.user(["hello", "hi"])]
    messages, _ = make(content_policy=policy)._process_input(caller, None)
    assert messages[0].contents[0] != "abcdef"
    assert all(len(text) <= 3 for m in messages for text in m.contents)
    assert caller[0].contents == ["abcdef"]


def test_no_policy_passes_the_same_list(make):
    inv = make()
    given = [Message.user("a")]
    assert inv._apply_content_policy(given) is given


def test_attachment_context_only_in_user_messages(make):
    with_context = Attachment.from_bytes(b"hello", filename="a.txt")
    with_context.context_config = AttachmentContextConfig(fields=["filename"])
    user = Message.user(["look", with_context])
    assistant = Message.assistant("no files")
    result = make(cls=Files)._apply_attachment_context([user, assistant])
    assert result[1] is assistant
    assert result[0] is not user and result[0].contents[:2] == ["look", with_context]
    assert len(result[0].contents) == 3 and "a.txt" in result[0].contents[2]
    assert user.contents == ["look", with_context]


def test_configuration_layers_and_overwrite_warning(make, caplog):
    class Layers(SplitsSystem):
        _required_config = {"required": "r", "max_tokens": 1}

        def _build_config(self):
            self._builtin_config = {"builtin": "b", "required": "from builtin"}

    caplog.set_level(logging.WARNING)
    inv = make(cls=Layers, default_hyperparameters={"temperature": 0.1})
    messages, config = inv._process_input([Message.system("s"), Message.user("u")], None)
    assert messages == [Message.user("u")]
    assert config == {"system": "s", "builtin": "b", "required": "r", "max_tokens": 1,
                      "temperature": 0.1}
    assert caplog.records[-1].getMessage() == (
        "The following config keys will overwrite the builtin config: {'required'}. Please "
        "note that this may alter the behavior defined during init time.")
    caplog.clear()
    hyper = {"system": "mine", "max_tokens": 2}
    _, config = inv._process_input("u", hyper)
    assert config == {"system": "mine", "builtin": "b", "required": "r", "max_tokens": 2}
    assert hyper == {"system": "mine", "max_tokens": 2}
    assert len(caplog.records) == 1
    assert "'system'" in caplog.text and "'required'" in caplog.text and "max_tokens" not in caplog.text


def test_empty_hyperparameters_skip_the_defaults(make):
    inv = make(default_hyperparameters={"temperature": 0.1})
    assert inv._process_input("u", {})[1] == {}
    assert inv._process_input("u", None)[1] == {"temperature": 0.1}


@pytest.mark.parametrize("messages, rest, system", [
    ([Message.system("s")], [Message.user("s")], None),
    ([Message.system("s"), Message.user("u")], [Message.user("u")], "s"),
    ([Message.user("u"), Message.system("s")], None, None),
])
def test_separate_system_message(make, messages, rest, system):
    result, text = make()._separate_system_message(messages)
    assert text == system
    assert result == (messages if rest is None else rest)
    if rest is None:
        assert result is messages


@pytest.mark.parametrize("given", ["s", ["s"], [], [Message.user("s")], None])
def test_get_system_message_of_other_input(given):
    assert Scripted._get_system_message(given) is None
