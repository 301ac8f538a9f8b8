"""OpenAIChatCompletionsLMInvoker: shared messages as the "messages" of a Chat Completions
request."""

import pytest

from ravu_inference.lm_invoker import OpenAIChatCompletionsLMInvoker
from ravu_inference.schema import Attachment, Message, MessageRole, Thinking, ToolCall, ToolResult, URLAttachment

INV = OpenAIChatCompletionsLMInvoker("m", api_key="k")

IMAGE = Attachment(data=b"img", mime_type="image/png", filename="a.png", extension="png")
VIDEO = Attachment(data=b"vid", mime_type="video/mp4", filename="v.mp4", extension="mp4")
AUDIO = Attachment(data=b"aud", mime_type="audio/wav", filename="a.wav", extension="wav")
PDF = Attachment(data=b"%PDF", mime_type="application/pdf", filename="doc.pdf", extension="pdf")


def text(t):
    return {"type": "text", "text": t}


def call(id_, name, arguments):
    return {"id": id_, "type": "function", "function": {"name": name, "arguments": arguments}}


@pytest.mark.parametrize("message, expected", [
    (Message(role=MessageRole.SYSTEM, contents=["be brief"]), {"role": "system", "content": [text("be brief")]}),
    (Message.user([IMAGE, "what is it?"]),
     {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,aW1n"}},
                                  text("what is it?")]}),
    (Message.user([VIDEO, AUDIO, PDF]),
     {"role": "user", "content": [
         {"type": "video_url", "video_url": {"url": "data:video/mp4;base64,dmlk"}},
         {"type": "input_audio", "input_audio": {"data": "YXVk", "format": "wav"}},
         {"type": "file", "file": {"file_data": "data:application/pdf;base64,JVBERg==", "filename": "doc.pdf"}}]}),
    (Message.user([URLAttachment(url="https://example.com/a.png", mime_type="image/png"),
                   URLAttachment(url="https://example.com/v.mp4", mime_type="video/mp4")]),
     {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "https://example.com/a.png"}},
                                  {"type": "video_url", "video_url": {"url": "https://example.com/v.mp4"}}]}),
    (Message.assistant(["sure"]), {"role": "assistant", "content": "sure"}),
    (Message.assistant([ToolCall(id="c1", name="f", args={}), ToolCall(id="c2", name="g", args={"x": "é", "n": 1})]),
     {"role": "assistant", "content": "", "tool_calls": [call("c1", "f", "{}"),
                                                         call("c2", "g", '{"x": "\\u00e9", "n": 1}')]}),
    # Several texts are all sent, as parts in order; several thinkings joined.
    (Message.assistant([Thinking(thinking="a"), "one", Thinking(thinking="b"), "two"]),
     {"role": "assistant", "content": [text("one"), text("two")], "reasoning_content": "a\n\nb"}),
    (Message.assistant([Thinking(thinking=""), "ok"]), {"role": "assistant", "content": "ok"}),
    (Message.user([ToolResult(id="c1", output="sunny")]), {"role": "tool", "tool_call_id": "c1", "content": "sunny"}),
], ids=["system", "image-then-text", "video-audio-document", "url-attachments", "assistant-text",
        "assistant-tool-calls", "assistant-several-texts-and-thinkings", "empty-thinking", "tool-result"])
def test_message_formatting(message, expected):
    got = INV._format_messages([message])
    assert got == [expected]
    assert list(got[0]) == list(expected)


def test_several_tool_results_become_one_tool_message_each():
    messages = [Message.assistant([ToolCall(id="a", name="f", args={}), ToolCall(id="b", name="f", args={})]),
                Message.user([ToolResult(id="a", output="1"), ToolResult(id="b", output="2"), "and?"])]
    assert INV._format_messages(messages)[1:] == [
        {"role": "tool", "tool_call_id": "a", "content": "1"},
        {"role": "tool", "tool_call_id": "b", "content": "2"},
        {"role": "user", "content": [text("and?")]},
    ]


@pytest.mark.parametrize("attachment, error", [
    (Attachment(data=b"x", mime_type="image", filename="x", extension=""), "Invalid MIME type 'image'"),
    (Attachment(data=b"", mime_type="image/png", filename="x", extension="png"), "Attachment data is empty."),
])
def test_bad_attachments_fail_before_sending(attachment, error):
    with pytest.raises(ValueError, match=error):
        INV._parse_attachment(attachment)


def test_overridden_parsers_and_message_formatter_are_used():
    class Custom(OpenAIChatCompletionsLMInvoker):
        @staticmethod
        def _parse_text(content, **kwargs):
            return {"type": "text", "text": content.upper()}

        def _format_message(self, message):
            formatted = super()._format_message(message)
            formatted["name"] = "me"
            return formatted

    got = Custom("m", api_key="k")._format_messages([Message.user(["hi"]), Message.assistant(["yo"])])
    assert got == [{"role": "user", "content": [text("HI")], "name": "me"},
                   {"role": "assistant", "content": "YO", "name": "me"}]


def test_flattening_joins_the_parts_in_place():
    message = {"content": [text("a"), {"type": "x"}, text("b")], "other": []}
    OpenAIChatCompletionsLMInvoker._flatter_list_attr_to_str(message, "content", "text")
    assert message == {"content": "a\n\nb", "other": []}
    OpenAIChatCompletionsLMInvoker._flatter_list_attr_to_str(message, "other", "text")
    assert message["other"] == ""
