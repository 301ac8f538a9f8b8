"""A stand-in for the LiteLLM library, put into sys.modules as `litellm` by the tests.

`acompletion(**kwargs)` records its keyword arguments and answers with the next scripted
reply (the last one repeats): a Chat Completions response, or for stream=True an asynchronous iterator of
chunks, each shaped as LiteLLM's records (attribute access and `model_dump()`).

    fake = FakeLiteLLM()
    fake.reply({"choices": [...], "usage": {...}})
    fake.stream([chunk, chunk, ...])
    fake.fail(fake.RateLimitError("slow down"))
"""

from __future__ import annotations

import copy
import types
from typing import Any


class Record:
    """Attribute view of a JSON object; a missing member raises AttributeError."""

    def __init__(self, data: dict) -> None:
        self._data = data

    def __getattr__(self, name: str) -> Any:
        try:
            return _wrap(self._data[name])
        except KeyError:
            raise AttributeError(name) from None

    def model_dump(self) -> dict:
        return copy.deepcopy(self._data)


def _wrap(value: Any) -> Any:
    if isinstance(value, dict):
        return Record(value)
    if isinstance(value, list):
        return [_wrap(v) for v in value]
    return value


class _Stream:
    """LiteLLM's stream wrapper: an asynchronous iterator of chunk records."""

    def __init__(self, chunks: list[dict]) -> None:
        self._chunks = iter(chunks)

    def __aiter__(self) -> "_Stream":
        return self

    async def __anext__(self) -> Record:
        try:
            return Record(next(self._chunks))
        except StopIteration:
            raise StopAsyncIteration from None


def _error(name: str) -> type:
    return type(name, (Exception,), {"__module__": "litellm"})


class FakeLiteLLM(types.ModuleType):
    AuthenticationError = _error("AuthenticationError")
    RateLimitError = _error("RateLimitError")

    def __init__(self) -> None:
        super().__init__("litellm")
        self.calls: list[dict] = []
        self._answers: list[Any] = []
        self._served = 0

    def reply(self, body: dict) -> None:
        self._answers.append(("reply", body))

    def stream(self, chunks: list[dict]) -> None:
        self._answers.append(("stream", chunks))

    def fail(self, error: BaseException) -> None:
        self._answers.append(("fail", error))

    async def acompletion(self, **kwargs: Any) -> Any:
        self.calls.append(kwargs)
        # Answers are served in order; the last one repeats.
        kind, value = self._answers[min(self._served, len(self._answers) - 1)]
        self._served += 1
        if kind == "fail":
            raise value
        if kind == "stream":
            return _Stream(copy.deepcopy(value))
        return Record(copy.deepcopy(value))
