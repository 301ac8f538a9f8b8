import pydantic
import pytest

from ravu_inference.schema import Attachment, HistoryFormatter, Message, Thinking, ToolCall

PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16


def test_empty_history_gives_a_new_list():
    history = []
    out = HistoryFormatter().format_history(history)
    assert out == [] and out is not history


def test_texts_are_wrapped_per_content_and_role():
    formatter = HistoryFormatter(prefix_user_message="U: ", suffix_user_message="\n",
                                 prefix_assistant_message="A: ", suffix_assistant_message="\n")
    image = Attachment.from_bytes(PNG, "a.png")
    thinking, call = Thinking(thinking="t"), ToolCall(id="1", name="f", args={})
    system = Message.system("rules")
    history = [system, Message.user(["a", image, "", "b"]), Message.assistant([thinking, "ok", call])]
    out = formatter.format_history(history)
    assert out[0] is system and out[0].contents == ["rules"]
    assert out[1].contents == ["U: a\n", image, "U: \n", "U: b\n"] and out[1].contents[1] is image
    assert out[2].contents == [thinking, "A: ok\n", call]
    assert out[2].contents[0] is thinking and out[2].contents[2] is call
    assert [m.role for m in out] == ["system", "user", "assistant"]


def test_messages_are_rebuilt_without_metadata_and_inputs_untouched():
    user = Message.user("hi", {"k": 1})
    out = HistoryFormatter(prefix_assistant_message="A: ").format_history((user,))
    assert out[0] is not user and out[0].contents == ["hi"] and out[0].metadata == {}
    assert user.metadata == {"k": 1} and user.contents == ["hi"]
    assert HistoryFormatter().format_history([Message.assistant([])])[0].contents == []


def test_overridden_helpers_are_used():
    class Shouting(HistoryFormatter):
        def _format_user_message(self, contents):
            return Message.user([c.upper() for c in contents])

    out = Shouting(prefix_assistant_message="> ").format_history(
        [Message.user("hi"), Message.assistant("yo")])
    assert out[0].contents == ["HI"] and out[1].contents == ["> yo"]


def test_fields_are_texts():
    with pytest.raises(pydantic.ValidationError):
        HistoryFormatter(prefix_user_message=1)
    assert list(HistoryFormatter.model_fields) == [
        "prefix_user_message", "suffix_user_message", "prefix_assistant_message",
        "suffix_assistant_message"]
