import ravu_inference.observability as observability
from ravu_inference.observability.schema import InputType, Key, OutputType


def members(cls):
    return {k: v for k, v in vars(cls).items() if k.isupper()}


def test_vocabulary_sizes_and_values():
    key, input_type, output_type = members(Key), members(InputType), members(OutputType)
    assert (len(key), len(input_type), len(output_type)) == (21, 2, 18)
    assert Key.URI == OutputType.URI == "uri"
    assert InputType.TOOL == "tool" and OutputType.TOOL_CALL_RESPONSE == "tool_call_response"
    assert OutputType.ATTACHMENT_PLACEHOLDER == "<attachment>"
    values = [*key.values(), *input_type.values(), *output_type.values()]
    assert all(v == v.lower() for v in values)
    assert Key.__doc__ == "Defines valid keys in the LM trace content schema."


def test_package_surface():
    assert observability.__all__ == [
        "LMSpanAttributeSetter", "LMStreamTraceState", "LMTraceContentConfig", "LMTraceContext",
        "configure_lm_trace_content", "get_lm_trace_content_config", "get_tracer",
        "override_lm_trace_content",
    ]
    from ravu_inference.observability import lm_stream_trace, lm_trace_content, tracing

    assert observability.get_tracer is tracing.get_tracer
    assert observability.LMStreamTraceState is lm_stream_trace.LMStreamTraceState
    assert observability.override_lm_trace_content is lm_trace_content.get_lm_trace_content_config.override
    assert not hasattr(observability, "SpanAttribute")
