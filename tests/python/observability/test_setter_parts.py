import base64
import json
import logging
from types import SimpleNamespace

import pytest

from ravu_core.schema import Tool
from ravu_inference.observability import LMSpanAttributeSetter, LMTraceContentConfig, LMTraceContext
from ravu_inference.schema import Attachment, URLAttachment, UploadedAttachment

S = LMSpanAttributeSetter
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(40))
def blob(data, mime_type):
    return Attachment(data=data, mime_type=mime_type, filename="f", extension="bin")


LIMIT = "Serialized trace content exceeds the configured attribute size limit."


def context(**flags):
    return LMTraceContext(trace_attributes={}, trace_config=LMTraceContentConfig(**flags))


@pytest.fixture
def setter():
    return S(logging.getLogger("tests.setter"))


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


def errors(caplog):
    return [r for r in caplog.records if r.levelno == logging.ERROR]


@pytest.mark.parametrize(
    "mime_type, modality",
    [
        ("image/png", "image"),
        ("audio/wav", "audio"),
        ("video", "video"),
        ("application/pdf", "document"),
        ("text/plain", "document"),
        ("application/octet-stream", "document"),
        ("Image/PNG", "document"),
    ],
)
def test_blob_part_modality_from_the_mime_family(mime_type, modality):
    part = S._format_attachment(blob(PNG, mime_type))
    assert list(part.items()) == [
        ("type", "blob"),
        ("content", base64.b64encode(PNG).decode()),
        ("modality", modality),
        ("mime_type", mime_type),
    ]


def test_empty_mime_type_has_no_mime_key():
    part = S._format_attachment(Attachment.model_construct(data=b"x", mime_type=""))
    assert part == {"type": "blob", "content": "eA==", "modality": "document"}
    assert list(part) == ["type", "content", "modality"]


def test_uploaded_and_url_parts_carry_no_bytes():
    uploaded = UploadedAttachment(id="file-1", provider="openai", mime_type="application/pdf", data=b"x")
    assert list(S._format_attachment(uploaded).items()) == [
        ("type", "file"), ("file_id", "file-1"), ("modality", "document"), ("mime_type", "application/pdf")]
    url = URLAttachment(url="https://cdn.example.com/i/cat.png", mime_type="image/png")
    assert list(S._format_attachment(url).items()) == [
        ("type", "uri"), ("uri", "https://cdn.example.com/i/cat.png"), ("modality", "image"),
        ("mime_type", "image/png")]


@pytest.mark.parametrize(
    "url, shown",
    [
        ("https://user:secret@cdn.example.com/a.png?X-Amz-Signature=abc#frag", "https://cdn.example.com/a.png"),
        ("https://cdn.example.com/a.png?token=t", "https://cdn.example.com/a.png"),
        ("https://cdn.example.com/a.png", "https://cdn.example.com/a.png"),
    ],
)
def test_url_parts_lose_credentials_query_and_fragment(url, shown):
    part = S._format_attachment(URLAttachment(url=url, mime_type="image/png"))
    assert part["uri"] == shown


def test_function_tool_definitions_and_skips(setter, record_span, trace_logs):
    tools = [
        Tool(name="weather", description="Weather.", input_schema={"type": "object"}),
        Tool(name="bare", input_schema={}),
        Tool(name="empty", description="", input_schema={}),
        Tool(name="binary", input_schema={"default": b"\x00"}),
        SimpleNamespace(type=None),
        object(),
    ]
    attrs = record_span(lambda span: setter.set_tool_definitions(span, context(tool_definitions=True), tools))
    assert json.loads(attrs["gen_ai.tool.definitions"]) == [
        {"type": "function", "name": "weather", "parameters": {"type": "object"}, "description": "Weather."},
        {"type": "function", "name": "bare", "parameters": {}},
        {"type": "function", "name": "empty", "parameters": {}, "description": ""},
    ]
    assert warnings(trace_logs) == [
        "Skipping tool definition 'binary': Object of type bytes is not JSON serializable",
        "Skipping tool definition 'tool': The tool's type has no text value.",
        "Skipping tool definition 'tool': 'object' object has no attribute 'type'",
    ]


@pytest.mark.parametrize("flags", [{}, {"system_instructions": True}])
def test_tool_definitions_off_or_empty_write_nothing(setter, record_span, flags):
    tools = [Tool(name="weather", input_schema={})]
    attrs = record_span(lambda span: (setter.set_tool_definitions(span, context(**flags), tools),
                                      setter.set_tool_definitions(span, context(tool_definitions=True), [])))
    assert attrs == {}


def test_content_attribute_byte_limit_edges(setter, record_span, trace_logs):
    content = [{"type": "text", "content": "é" * 10}]
    size = len(json.dumps(content, ensure_ascii=False, separators=(",", ":")).encode())
    fits = LMTraceContentConfig(max_attribute_bytes=size)
    over = LMTraceContentConfig(max_attribute_bytes=size - 1)
    attrs = record_span(lambda span: (setter._set_content_attribute(span, "k.fits", fits, content),
                                      setter._set_content_attribute(span, "k.over", over, content),
                                      setter._set_content_attribute(span, "k.empty", over, [])))
    assert attrs == {"k.fits": '[{"type":"text","content":"éééééééééé"}]'}
    (error,) = errors(trace_logs)
    assert error.getMessage() == "Failed to serialize optional LM trace content for k.over."
    assert str(error.exc_info[1]) == LIMIT


def test_failing_span_write_is_logged_and_absorbed(setter, trace_logs):
    class BrokenSpan:
        def set_attribute(self, key, value):
            raise RuntimeError("exporter down")

    setter._set_content_attribute(BrokenSpan(), "gen_ai.input.messages", LMTraceContentConfig(), [{"a": 1}])
    (error,) = errors(trace_logs)
    assert error.getMessage() == "Failed to serialize optional LM trace content for gen_ai.input.messages."


def test_attachment_over_the_limit_is_refused_before_encoding(setter, monkeypatch):
    config = LMTraceContentConfig(input_attachments=True, max_attribute_bytes=100)
    small = blob(b"x" * 10, "image/png")
    part = setter._format_input_item(small, config)
    assert part["content"] == base64.b64encode(b"x" * 10).decode()
    exact = len(json.dumps(part, separators=(",", ":")).encode())
    assert setter._format_input_item(small, LMTraceContentConfig(input_attachments=True, max_attribute_bytes=exact))
    with pytest.raises(ValueError, match=LIMIT):
        setter._format_input_item(small, LMTraceContentConfig(input_attachments=True, max_attribute_bytes=exact - 1))
    huge = Attachment.model_construct(data=b"\0" * (64 << 20), mime_type="image/png")
    with pytest.raises(ValueError, match=LIMIT):
        setter._format_input_item(huge, config)


@pytest.mark.parametrize(
    "item, flags, expected",
    [
        ("hello", {"input_text": True}, {"type": "text", "content": "hello"}),
        ("hello", {"input_attachments": True}, None),
        (blob(b"ab", "text/plain"), {"input_text": True}, None),
        (blob(b"ab", "text/plain"), {"input_attachments": True},
         {"type": "blob", "content": "YWI=", "modality": "document", "mime_type": "text/plain"}),
    ],
)
def test_input_item_by_kind_and_flag(setter, item, flags, expected):
    assert setter._format_input_item(item, LMTraceContentConfig(**flags)) == expected
