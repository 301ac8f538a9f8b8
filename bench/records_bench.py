"""Construction cost of the core records against equivalent Python-declared pydantic models.

Each line gives the time per operation of ours, of the plain pydantic twin, and the ratio.
"""

import timeit
from typing import Any, Literal, Optional, Union

import pydantic

from ravu_core.event import Event
from ravu_core.schema import Chunk
from ravu_inference.schema import (
    Attachment,
    CodeExecResult,
    InputTokenDetails,
    LMOutput,
    MCPCall,
    Message,
    MessageRole,
    OutputTokenDetails,
    ResponseEvent,
    Thinking,
    TokenUsage,
    ToolCall,
    ToolResult,
)


class PyToolCall(pydantic.BaseModel):
    id: str
    name: str
    args: dict[str, Any]
    data: Optional[bytes] = None


class PyMessage(pydantic.BaseModel):
    role: MessageRole
    contents: list[Union[str, Attachment, PyToolCall, ToolResult, Thinking]]
    metadata: dict[str, Any] = pydantic.Field(default_factory=dict)

    @classmethod
    def user(cls, contents, metadata=None):
        if isinstance(contents, (str, Attachment, PyToolCall, ToolResult, Thinking)):
            contents = [contents]
        return cls(role=MessageRole.USER, contents=contents, metadata=metadata or {})


class PyItem(pydantic.BaseModel):
    type: str
    output: Union[str, dict[str, Any], pydantic.BaseModel, Attachment, PyToolCall, Thinking,
                  Chunk, CodeExecResult, MCPCall]


class PyOutput(pydantic.BaseModel):
    outputs: list[PyItem] = pydantic.Field(default_factory=list)
    token_usage: Optional[TokenUsage] = None
    duration: Optional[float] = None
    finish_details: dict[str, Any] = pydantic.Field(default_factory=dict)
    metadata: dict[str, Any] = pydantic.Field(default_factory=dict)

    def add_text(self, text):
        return self._add("text", text)

    def add_tool_call(self, call):
        return self._add("tool_call", call)

    def _add(self, kind, value):
        values = value if isinstance(value, list) else [value]
        self.outputs.extend([PyItem(type=kind, output=v) for v in values])
        return self


class PyResponseEvent(Event):
    value: str = ""
    type: Literal["response", "response_start", "response_end"] = "response"

    @classmethod
    def content(cls, id_=None, value=""):
        return cls(id=id_, value=value)


class PyUsage(pydantic.BaseModel):
    input_tokens: int = pydantic.Field(default=0, ge=0)
    output_tokens: int = pydantic.Field(default=0, ge=0)
    input_token_details: Optional[InputTokenDetails] = None
    output_token_details: Optional[OutputTokenDetails] = None

    @pydantic.model_validator(mode="after")
    def validate_token_details(self):
        d = self.input_token_details
        if d is not None and d.cache_write_tokens + d.cached_tokens + d.uncached_tokens != self.input_tokens:
            raise ValueError("Input token details must sum to input tokens.")
        d = self.output_token_details
        if d is not None and d.thinking_tokens + d.response_tokens != self.output_tokens:
            raise ValueError("Output token details must sum to output tokens.")
        return self


CALL = ToolCall(id="c1", name="f", args={"x": 1})
PY_CALL = PyToolCall(id="c1", name="f", args={"x": 1})

CASES = [
    ("Message.user(text)", lambda: Message.user("hello"),
     lambda: PyMessage.user("hello")),
    ("Message(role, [text, tool call])",
     lambda: Message(role="assistant", contents=["a", CALL]),
     lambda: PyMessage(role="assistant", contents=["a", PY_CALL])),
    ("ToolCall(...)", lambda: ToolCall(id="c1", name="f", args={"x": 1}),
     lambda: PyToolCall(id="c1", name="f", args={"x": 1})),
    ("ResponseEvent.content(id, text)", lambda: ResponseEvent.content("b1", "piece"),
     lambda: PyResponseEvent.content("b1", "piece")),
    ("LMOutput().add_text(t).add_tool_call(c)",
     lambda: LMOutput().add_text("hi").add_tool_call(CALL),
     lambda: PyOutput().add_text("hi").add_tool_call(PY_CALL)),
    ("TokenUsage(in, out)", lambda: TokenUsage(input_tokens=3, output_tokens=4),
     lambda: PyUsage(input_tokens=3, output_tokens=4)),
]


def per_op(fn, n=20000):
    fn()
    return min(timeit.repeat(fn, number=n, repeat=5)) / n


for name, ours, theirs in CASES:
    a, b = per_op(ours), per_op(theirs)
    print(f"{name:45s} ours {a * 1e6:6.2f} us  pydantic {b * 1e6:6.2f} us  ratio {a / b:4.2f}")
