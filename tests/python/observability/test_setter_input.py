import json
import logging

import pytest

from ravu_inference.observability import LMSpanAttributeSetter, LMTraceContentConfig, LMTraceContext
from ravu_inference.schema import Attachment, Message, NativeTool, Thinking, ToolCall, ToolResult

SYSTEM = "gen_ai.system_instructions"
INPUT = "gen_ai.input.messages"
TOOLS = "gen_ai.tool.definitions"
ALL_INPUT = dict(input_text=True, input_tool_calls=True, input_tool_results=True, input_attachments=True)
LIMIT = "Serialized trace content exceeds the configured attribute size limit."


def context(system_instruction=None, **flags):
    return LMTraceContext(trace_attributes={}, trace_config=LMTraceContentConfig(**flags),
                          system_instruction=system_instruction)


@pytest.fixture
def setter():
    return LMSpanAttributeSetter(logging.getLogger("tests.setter"))


@pytest.fixture
def capture(setter, record_span):
    """Attributes written by set_system_instructions and set_input_content, decoded."""

    def run(ctx, messages):
        attrs = record_span(lambda span: (setter.set_system_instructions(span, ctx, messages),
                                          setter.set_input_content(span, ctx, messages)))
        return {k: json.loads(v) for k, v in attrs.items()}

    return run


def text(t):
    return {"type": "text", "content": t}


def test_system_message_kept_in_history_is_captured_as_input(capture):
    messages = [Message.system("Be brief."), Message.user("Hi")]
    ctx = dict(system_instruction="Be brief.", system_instructions=True)
    assert capture(context(**ctx, input_text=True), messages) == {INPUT: [
        {"role": "system", "parts": [text("Be brief.")]}, {"role": "user", "parts": [text("Hi")]}]}
    assert capture(context(**ctx), messages) == {}


def test_system_prompt_sent_separately_is_recorded_as_instruction(capture):
    ctx = context("Be brief.", system_instructions=True, input_text=True)
    assert capture(ctx, [Message.user("Hi")]) == {
        SYSTEM: [text("Be brief.")], INPUT: [{"role": "user", "parts": [text("Hi")]}]}


def test_system_only_history_sent_as_user_message(capture):
    ctx = context("Be brief.", system_instructions=True, **ALL_INPUT)
    assert capture(ctx, [Message.user("Be brief.")]) == {SYSTEM: [text("Be brief.")]}
    # rewritten on the way (input transformer, content policy): no longer the same message
    assert capture(ctx, [Message.user("Be brief!")]) == {
        SYSTEM: [text("Be brief.")], INPUT: [{"role": "user", "parts": [text("Be brief!")]}]}


@pytest.mark.parametrize(
    "flags, expected",
    [
        (ALL_INPUT, [
            {"role": "tool", "parts": [{"type": "tool_call_response", "id": "c1", "response": "42"}]},
            {"role": "user", "parts": [text("and?")]}]),
        (dict(input_text=True), [{"role": "user", "parts": [text("and?")]}]),
        (dict(input_tool_results=True), [
            {"role": "tool", "parts": [{"type": "tool_call_response", "id": "c1", "response": "42"}]}]),
    ],
)
def test_tool_results_split_into_a_tool_message_first(capture, flags, expected):
    message = Message.user(["and?", ToolResult(id="c1", output="42")])
    assert capture(context(**flags), [message]) == {INPUT: expected}


@pytest.mark.parametrize(
    "flags, expected",
    [
        (dict(input_tool_calls=True), {INPUT: [{"role": "assistant", "parts": [
            {"type": "tool_call", "id": "c1", "name": "add", "arguments": {"a": 1}}]}]}),
        (dict(input_text=True), {}),
    ],
)
def test_thinking_is_never_captured(capture, flags, expected):
    message = Message.assistant([Thinking(thinking="let me see"),
                                 ToolCall(id="c1", name="add", args={"a": 1}, data=b"opaque")])
    assert capture(context(**flags), [message]) == expected


def test_oversized_and_unserializable_parts_are_skipped_with_warnings(capture, trace_logs):
    ctx = context(max_attribute_bytes=80, **ALL_INPUT)
    messages = [
        Message.user(["x" * 100, "short", ToolCall(id="c", name="f", args={"b": b"\x00"})]),
        Message.user(["y" * 100]),  # every part skipped: no canonical message
    ]
    assert capture(ctx, messages) == {INPUT: [{"role": "user", "parts": [text("short")]}]}
    assert [r.getMessage() for r in trace_logs.records] == [
        f"Skipping input part str: {LIMIT}",
        "Skipping input part ToolCall: Object of type bytes is not JSON serializable",
        f"Skipping input part str: {LIMIT}",
    ]


def test_parts_that_fit_alone_but_not_together_drop_the_attribute(capture, trace_logs):
    ctx = context(max_attribute_bytes=60, input_text=True)
    assert capture(ctx, [Message.user(["a" * 30, "b" * 30])]) == {}
    (record,) = trace_logs.records
    assert record.levelno == logging.ERROR
    assert record.getMessage() == f"Failed to serialize optional LM trace content for {INPUT}."


def test_attachment_parts_in_input(capture):
    png = Attachment(data=b"\x89PNG", mime_type="image/png", filename="a.png", extension="png")
    got = capture(context(input_attachments=True), [Message.user(["see", png])])
    assert got == {INPUT: [{"role": "user", "parts": [
        {"type": "blob", "content": "iVBORw==", "modality": "image", "mime_type": "image/png"}]}]}


@pytest.mark.parametrize(
    "flags, system_instruction",
    [
        (dict(system_instructions=True), ""),
        (dict(system_instructions=True), None),
        (dict(input_text=False), "Be brief."),
    ],
)
def test_nothing_recorded_without_flag_or_instruction(capture, flags, system_instruction):
    assert capture(context(system_instruction, **flags), [Message.user("Hi")]) == {}


def test_native_tools_record_only_their_type(setter, record_span):
    tools = [NativeTool.web_search(), NativeTool(type="code_interpreter", kwargs={"secret": "k"})]
    attrs = record_span(lambda span: setter.set_tool_definitions(span, context(tool_definitions=True), tools))
    assert attrs[TOOLS] == ('[{"type":"web_search","name":"web_search"},'
                            '{"type":"code_interpreter","name":"code_interpreter"}]')


def test_content_capture_reads_nothing_when_off(setter):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"read {name}")

        def __iter__(self):
            raise AssertionError("iterated")

    ctx = context()
    setter.set_system_instructions(Untouchable(), ctx, Untouchable())
    setter.set_tool_definitions(Untouchable(), ctx, Untouchable())
    setter.set_input_content(Untouchable(), ctx, Untouchable())
