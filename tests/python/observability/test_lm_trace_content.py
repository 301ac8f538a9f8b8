import asyncio

import pytest
from pydantic import ValidationError

from ravu_core.capture import DEFAULT_MAX_ATTRIBUTE_BYTES as CORE_DEFAULT
from ravu_core.capture import ContentCaptureConfig, capture_content
from ravu_inference.observability import (
    LMTraceContentConfig,
    LMTraceContext,
    configure_lm_trace_content,
    get_lm_trace_content_config,
    override_lm_trace_content,
)
from ravu_inference.observability.lm_trace_content import DEFAULT_MAX_ATTRIBUTE_BYTES

FLAGS = [
    "system_instructions", "tool_definitions", "input_text", "input_tool_calls",
    "input_tool_results", "input_attachments", "output_text", "output_structured",
    "output_thinking", "output_tool_calls", "output_attachments", "output_citations",
    "output_code_exec_results", "output_mcp_calls",
]


@pytest.fixture(autouse=True)
def _process_wide_reset():
    yield
    configure_lm_trace_content(None)


def test_default_config_captures_nothing():
    config = LMTraceContentConfig()
    assert isinstance(config, ContentCaptureConfig)
    assert [name for name in LMTraceContentConfig.model_fields if name != "max_attribute_bytes"] == FLAGS
    assert not any(getattr(config, name) for name in FLAGS)
    assert config.max_attribute_bytes == DEFAULT_MAX_ATTRIBUTE_BYTES == CORE_DEFAULT
    assert not config.has_input_capture_enabled and not config.has_output_capture_enabled


@pytest.mark.parametrize(
    "flags, has_input, has_output",
    [
        ({"system_instructions": True, "tool_definitions": True}, False, False),
        ({"output_citations": True}, False, True),
        ({"input_attachments": True}, True, False),
        ({"input_text": True, "output_mcp_calls": True}, True, True),
    ],
)
def test_derived_properties(flags, has_input, has_output):
    config = LMTraceContentConfig(**flags)
    assert (config.has_input_capture_enabled, config.has_output_capture_enabled) == (has_input, has_output)


def test_context_is_frozen_and_validated():
    config = LMTraceContentConfig(input_text=True)
    context = LMTraceContext(trace_attributes={"a": "x", "b": True, "c": 1, "d": 1.5}, trace_config=config)
    assert context.system_instruction is None
    assert context.trace_attributes == {"a": "x", "b": True, "c": 1, "d": 1.5}
    assert type(context.trace_attributes["b"]) is bool and type(context.trace_attributes["c"]) is int
    with pytest.raises(ValidationError):
        context.trace_config = LMTraceContentConfig()
    assert context.trace_config is config
    with pytest.raises(ValidationError):
        LMTraceContext(trace_config=config)
    with pytest.raises(ValidationError):
        LMTraceContext(trace_attributes={"a": [1]}, trace_config=config)


def test_process_wide_then_scoped_then_per_call_precedence():
    assert get_lm_trace_content_config() == LMTraceContentConfig()
    configure_lm_trace_content(LMTraceContentConfig(input_text=True))
    assert get_lm_trace_content_config().input_text
    with override_lm_trace_content(LMTraceContentConfig(output_text=True)) as entered:
        assert entered is None
        assert get_lm_trace_content_config() == LMTraceContentConfig(output_text=True)
        # what an invocation does with its per-call trace_config
        with capture_content(lm_trace_content={"tool_definitions": True}):
            assert get_lm_trace_content_config() == LMTraceContentConfig(tool_definitions=True)
        with capture_content():
            assert get_lm_trace_content_config().output_text
    assert get_lm_trace_content_config() == LMTraceContentConfig(input_text=True)


async def test_scopes_are_isolated_between_concurrent_tasks():
    async def invocation(flag):
        with capture_content(lm_trace_content=LMTraceContentConfig(**{flag: True})):
            snapshot = get_lm_trace_content_config()
            await asyncio.sleep(0.01)
            configure_lm_trace_content(LMTraceContentConfig(output_mcp_calls=True))
            await asyncio.sleep(0.01)
            return snapshot, get_lm_trace_content_config()

    (a, a_later), (b, b_later) = await asyncio.gather(invocation("input_text"), invocation("output_text"))
    assert a.input_text and not a.output_text and a_later == a
    assert b.output_text and not b.input_text and b_later == b
    assert get_lm_trace_content_config() == LMTraceContentConfig(output_mcp_calls=True)
