"""The OpenAI Chat Completions API on a FakeServer: recorded replies and chunk streams
replayed in the provider's wire format (unnamed SSE events, ending with `data: [DONE]`)."""

from __future__ import annotations

import json

from . import shared  # relative: the fakes are imported as `fakes` and as `tests.fakes`

RECORDED = shared.RECORDED / "chat-completions"

PATH = "/v1/chat/completions"


def recorded_reply(name: str) -> dict:
    """A whole recorded reply, e.g. "openai-text.json"."""
    return json.loads((RECORDED / name).read_text())


def recorded_chunks(name: str) -> list[str]:
    """The data lines of a recorded stream, as they came, e.g. "openai-text.chunks.txt"."""
    return [line for line in (RECORDED / name).read_text().splitlines() if line.strip()]


def sse(lines: list[str | dict], done: bool = True) -> list[str]:
    """SSE events for chunks (texts or mappings), then the `[DONE]` marker."""
    out = ["data: " + (line if isinstance(line, str) else json.dumps(line)) for line in lines]
    if done:
        out.append("data: [DONE]")
    return out


def route_reply(server, body: dict, status: int = 200, replace: bool = False) -> None:
    """Queues a whole reply; `replace` drops the answers scripted before."""
    if replace:
        server._routes.pop(("POST", PATH), None)
    server.route("POST", PATH, json=body, status=status)


def route_stream(server, lines: list[str | dict], done: bool = True, replace: bool = False) -> None:
    """Queues a streamed reply of `lines`; `replace` drops the answers scripted before."""
    if replace:
        server._routes.pop(("POST", PATH), None)
    server.route("POST", PATH, sse=sse(lines, done))


def reply(message: dict | None = None, *, finish_reason: str | None = "stop", usage: dict | None = None,
          **extra) -> dict:
    """A chat completion with one choice holding `message` (an assistant text by default)."""
    body = {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1,
        "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi", **(message or {})},
                     "finish_reason": finish_reason}],
        **extra,
    }
    if usage is not None:
        body["usage"] = usage
    return body


def chunk(delta: dict | None = None, *, finish_reason: str | None = None, choices: list | None = None,
          **extra) -> dict:
    """One streamed chunk with one choice holding `delta` (or the `choices` given)."""
    if choices is None:
        choices = [{"index": 0, "delta": delta if delta is not None else {}, "finish_reason": finish_reason}]
    return {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "m",
            "choices": choices, **extra}
