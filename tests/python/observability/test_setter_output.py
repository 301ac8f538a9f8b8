import json
import logging
import math

import pydantic
import pytest

from ravu_core.schema import Chunk
from ravu_inference.observability import LMSpanAttributeSetter, LMTraceContentConfig, LMTraceContext
from ravu_inference.schema import (
    Attachment,
    CodeExecResult,
    InputTokenDetails,
    LMOutput,
    LMOutputItem,
    MCPCall,
    OutputTokenDetails,
    Thinking,
    TokenUsage,
    ToolCall,
    URLAttachment,
)

OUTPUT = "gen_ai.output.messages"
LIMIT = "Serialized trace content exceeds the configured attribute size limit."
ALL_OUTPUT = {f: True for f in ("output_text", "output_structured", "output_thinking", "output_tool_calls",
                                "output_attachments", "output_citations", "output_code_exec_results",
                                "output_mcp_calls")}


class Answer(pydantic.BaseModel):
    city: str
    score: float


def context(**flags):
    return LMTraceContext(trace_attributes={}, trace_config=LMTraceContentConfig(**flags))


@pytest.fixture
def setter():
    return LMSpanAttributeSetter(logging.getLogger("tests.setter"))


@pytest.fixture
def record(setter, record_span):
    """Every attribute written after a successful call, in the core's order."""

    def run(output, **flags):
        ctx = context(**flags)
        attrs = record_span(lambda span: (setter.set_output_content(span, ctx, output),
                                          setter.set_usage(span, output),
                                          setter.set_response_metadata(span, output)))
        if OUTPUT in attrs:
            attrs[OUTPUT] = json.loads(attrs[OUTPUT])
        return attrs

    return run


def message(parts, finish_reason="stop"):
    return [{"role": "assistant", "parts": parts, "finish_reason": finish_reason}]


def text(t):
    return {"type": "text", "content": t}


def test_every_output_kind_as_a_canonical_part(record):
    chunk = Chunk(id="c1", content="source text", metadata={"page": 2}, score=0.5)
    output = (LMOutput()
              .add_text("Hello")
              .add_structured(Answer(city="Oslo", score=math.nan))
              .add_structured({"k": [1, 2]})
              .add_thinking(Thinking(id="t", thinking="hmm", type="x", data="sig"))
              .add_tool_call(ToolCall(id="c", name="f", args={"a": 1}, data=b"opaque"))
              .add_attachment(URLAttachment(url="https://u:p@x.example/a.png?sig=1", mime_type="image/png"))
              .add_citation(chunk)
              .add_code_exec_result(CodeExecResult(id="e", code="print(1)", output=[
                  "1", Attachment(data=b"x", mime_type="image/png", filename="p", extension="png")]))
              .add_mcp_call(MCPCall(id="m", server_name="s", tool_name="t", args={"q": 1}, output="ok")))
    got = record(output, **ALL_OUTPUT)[OUTPUT]
    assert got == message([
        text("Hello"),
        {"type": "structured", "content": {"city": "Oslo", "score": None}},
        {"type": "structured", "content": {"k": [1, 2]}},
        {"type": "reasoning", "content": "hmm"},
        {"type": "tool_call", "id": "c", "name": "f", "arguments": {"a": 1}},
        {"type": "uri", "uri": "https://x.example/a.png", "modality": "image", "mime_type": "image/png"},
        {"id": "c1", "content": "source text", "metadata": {"page": 2}, "score": 0.5, "type": "citation"},
        {"type": "code_exec_result", "id": "e", "code": "print(1)", "output": ["1", "<attachment>"]},
        {"id": "m", "server_name": "s", "tool_name": "t", "args": {"q": 1}, "output": "ok", "type": "mcp_call"},
    ], finish_reason="tool_call")


def test_generic_part_keeps_an_existing_type_in_place():
    class Record(pydantic.BaseModel):
        type: str = "own"
        value: int = 1

    assert list(LMSpanAttributeSetter._format_generic_part("citation", Record()).items()) == [
        ("type", "citation"), ("value", 1)]


def test_only_enabled_kinds_are_captured(record):
    output = LMOutput().add_text("a").add_thinking(Thinking(thinking="t")).add_text("b")
    assert record(output, output_text=True)[OUTPUT] == message([text("a"), text("b")])
    assert OUTPUT not in record(LMOutput().add_tool_call(ToolCall(id="1", name="f", args={})), output_text=True)


def test_wrong_output_kinds_give_no_part_and_no_warning(record, trace_logs):
    output = LMOutput(outputs=[LMOutputItem(type="thinking", output="plain text"),
                               LMOutputItem(type="unknown", output="x")]).add_text("ok")
    assert record(output, **ALL_OUTPUT)[OUTPUT] == message([text("ok")])
    assert trace_logs.records == []


def test_bad_and_oversized_parts_are_skipped_with_warnings(record, trace_logs):
    output = (LMOutput().add_structured({"raw": b"\x00"}).add_text("x" * 200).add_text("kept"))
    assert record(output, max_attribute_bytes=100, **ALL_OUTPUT)[OUTPUT] == message([text("kept")])
    assert [r.getMessage() for r in trace_logs.records] == [
        "Skipping output part 'structured': Object of type bytes is not JSON serializable",
        f"Skipping output part 'text': {LIMIT}",
    ]


def test_parts_that_fit_alone_but_not_together_leave_the_attribute_out(record, trace_logs):
    output = LMOutput().add_text("a" * 40).add_text("b" * 40)
    assert OUTPUT not in record(output, max_attribute_bytes=100, output_text=True)
    (error,) = trace_logs.records
    assert error.getMessage() == f"Failed to serialize optional LM trace content for {OUTPUT}."


@pytest.mark.parametrize(
    "details, tool_call, reason",
    [
        ({"finish_reason": "length"}, False, "length"),
        ({"finish_reason": "", "stop_reason": "end_turn"}, False, "end_turn"),
        ({"finish_reason": 3, "reason": "STOP"}, False, "STOP"),
        ({"finish_reason": "tool_calls"}, True, "tool_calls"),
        ({}, True, "tool_call"),
        ({"other": "x"}, False, "stop"),
    ],
)
def test_finish_reason(details, tool_call, reason):
    output = LMOutput(finish_details=details)
    if tool_call:
        output.add_tool_call(ToolCall(id="1", name="f", args={}))
    assert LMSpanAttributeSetter._resolve_finish_reason(output) == reason


def test_finish_reason_counts_tool_calls_even_when_they_are_not_captured(record):
    output = LMOutput().add_text("calling").add_tool_call(ToolCall(id="1", name="f", args={}))
    assert record(output, output_text=True)[OUTPUT] == message([text("calling")], "tool_call")


FULL_USAGE = TokenUsage(input_tokens=12, output_tokens=0,
                        input_token_details=InputTokenDetails(cached_tokens=0, uncached_tokens=12),
                        output_token_details=OutputTokenDetails(thinking_tokens=0, response_tokens=0))


@pytest.mark.parametrize(
    "usage, metadata, expected",
    [
        (TokenUsage(input_tokens=12, output_tokens=0), {},
         {"gen_ai.usage.input_tokens": 12, "gen_ai.usage.output_tokens": 0}),
        (FULL_USAGE, {},
         {"gen_ai.usage.input_tokens": 12, "gen_ai.usage.output_tokens": 0,
          "gen_ai.usage.cache_read.input_tokens": 0, "gen_ai.usage.cache_write.input_tokens": 0,
          "gen_ai.usage.reasoning.output_tokens": 0}),
        (FULL_USAGE, {"ravu.usage.status": "invalid", "ravu.usage.invalid_reason": "sum mismatch"},
         {"ravu.usage.status": "invalid", "ravu.usage.invalid_reason": "sum mismatch"}),
        (None, {"ravu.usage.status": "invalid", "ravu.usage.invalid_reason": ""},
         {"ravu.usage.status": "invalid"}),
        (TokenUsage(input_tokens=1, output_tokens=2), {"ravu.usage.status": "ok"},
         {"gen_ai.usage.input_tokens": 1, "gen_ai.usage.output_tokens": 2}),
        (None, {}, {}),
    ],
)
def test_usage_whatever_the_capture_flags(record, usage, metadata, expected):
    assert record(LMOutput(token_usage=usage, metadata=metadata)) == expected


@pytest.mark.parametrize(
    "metadata, expected",
    [
        ({"provider": "DeepInfra", "is_byok": False},
         {"ravu.response.provider.name": "DeepInfra", "ravu.response.is_byok": False}),
        ({"provider": "", "is_byok": "true"}, {}),
        ({"is_byok": 1, "other": "secret"}, {}),
        ({"is_byok": True}, {"ravu.response.is_byok": True}),
    ],
)
def test_response_metadata_allow_list(record, metadata, expected):
    assert record(LMOutput(metadata=metadata)) == expected


def test_failing_span_leaves_the_output_unchanged(setter, trace_logs):
    class BrokenSpan:
        def set_attribute(self, key, value):
            raise RuntimeError("exporter down")

    output = (LMOutput(token_usage=TokenUsage(input_tokens=1, output_tokens=1), metadata={"provider": "p"})
              .add_text("answer"))
    before = output.model_copy(deep=True)
    span, ctx = BrokenSpan(), context(output_text=True)
    setter.set_output_content(span, ctx, output)
    setter.set_usage(span, output)
    setter.set_response_metadata(span, output)
    assert output == before
    assert [r.levelno for r in trace_logs.records] == [logging.ERROR] * 3


def test_output_is_not_read_while_capture_is_off(setter):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

    setter.set_output_content(Untouchable(), context(), Untouchable())


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_only_ordinary_errors_are_absorbed(setter, error):
    class Span:
        def set_attribute(self, key, value):
            raise error

    output = LMOutput(token_usage=TokenUsage(input_tokens=1, output_tokens=1)).add_text("a")
    with pytest.raises(error):
        setter.set_usage(Span(), output)
    with pytest.raises(error):
        setter.set_output_content(Span(), context(output_text=True), output)


def test_code_exec_result_and_tool_result_parts():
    S = LMSpanAttributeSetter
    assert S._format_code_exec_result(CodeExecResult()) == {
        "type": "code_exec_result", "id": "", "code": "", "output": []}
    from ravu_inference.schema import ToolResult
    assert list(S._format_tool_result(ToolResult(id="c", output="done")).items()) == [
        ("type", "tool_call_response"), ("id", "c"), ("response", "done")]
