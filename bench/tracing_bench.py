"""Cost of tracing one model call: the canonical JSON writer against the standard library's
json.dumps on the same content, and the span attribute setter with capture off (the default)
and on, against a span that drops what it is given.
"""

import json
import logging
import timeit

from ravu_inference.observability import LMSpanAttributeSetter, LMTraceContentConfig, LMTraceContext
from ravu_inference.schema import LMOutput, Message, TokenUsage, ToolCall, ToolResult

CONTENT = [
    {"role": "user", "parts": [{"type": "text", "content": "Wie ist das Wetter in Zürich? " * 20}]},
    {"role": "assistant", "parts": [{"type": "tool_call", "id": "call_1", "name": "weather",
                                     "arguments": {"city": "Zürich", "days": 3, "units": "metric"}}]},
    {"role": "tool", "parts": [{"type": "tool_call_response", "id": "call_1",
                                "response": '{"temp": 21.5, "sky": "clear"}' * 10}]},
]


class Span:
    def set_attribute(self, key, value):
        pass


def per_op(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def line(name, ours, theirs=None):
    if theirs is None:
        print(f"{name:42s} {ours * 1e6:8.2f} us")
    else:
        print(f"{name:42s} {ours * 1e6:8.2f} us  json.dumps {theirs * 1e6:8.2f} us  ratio {ours / theirs:5.2f}")


def main():
    serialize = LMSpanAttributeSetter._serialize_json
    line("canonical JSON of three messages",
         per_op(lambda: serialize(CONTENT, 16384), 20000),
         per_op(lambda: json.dumps(CONTENT, ensure_ascii=False, separators=(",", ":")), 20000))

    setter = LMSpanAttributeSetter(logging.getLogger("bench"))
    messages = [Message.system("Be brief."), Message.user("Weather in Zürich?"),
                Message.assistant([ToolCall(id="c1", name="weather", args={"city": "Zürich"})]),
                Message.user([ToolResult(id="c1", output="21.5 C, clear")])]
    output = LMOutput(token_usage=TokenUsage(input_tokens=50, output_tokens=9)).add_text("Sunny, 21 C.")
    span = Span()

    def call(ctx):
        setter.set_system_instructions(span, ctx, messages)
        setter.set_tool_definitions(span, ctx, [])
        setter.set_input_content(span, ctx, messages)
        setter.set_output_content(span, ctx, output)
        setter.set_usage(span, output)
        setter.set_response_metadata(span, output)

    off = LMTraceContext(trace_attributes={}, trace_config=LMTraceContentConfig())
    on = LMTraceContext(trace_attributes={}, trace_config=LMTraceContentConfig(
        **{f: True for f in LMTraceContentConfig.model_fields if f != "max_attribute_bytes"}))
    line("setter, one model call, capture off", per_op(lambda: call(off), 20000))
    line("setter, one model call, capture on", per_op(lambda: call(on), 5000))


if __name__ == "__main__":
    main()
