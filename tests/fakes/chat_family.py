"""Chat Completions replies for the provider invokers built on the Chat Completions
invoker: recorded and scripted replies, served whole or as an SSE stream that ends
with `data: [DONE]`."""

from __future__ import annotations

import json
from pathlib import Path

RECORDED = Path(__file__).resolve().parent / "recorded" / "chat-completions"


def recorded_reply(name: str) -> dict:
    return json.loads((RECORDED / name).read_text())


def recorded_chunks(name: str) -> list[dict]:
    return [json.loads(line) for line in (RECORDED / name).read_text().splitlines() if line.strip()]


def route_reply(server, path: str, body: dict, status: int = 200) -> None:
    server.route("POST", path + "/chat/completions", json=body, status=status)


def route_stream(server, path: str, chunks: list[dict]) -> None:
    server.route("POST", path + "/chat/completions",
                 sse=[{"data": json.dumps(c)} for c in chunks] + ["data: [DONE]"])


def completion(content: str | None = "hi", *, usage: dict | None = None, finish_reason: str = "stop",
               **message) -> dict:
    """A whole reply with one choice whose message holds `content` and `message`."""
    body = {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 1,
        "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content, **message},
                     "finish_reason": finish_reason}],
    }
    if usage is not None:
        body["usage"] = usage
    return body


def chunk(delta: dict | None = None, *, finish_reason: str | None = None, usage: dict | None = None,
          choices: bool = True) -> dict:
    """One stream chunk with one choice (none when `choices` is false)."""
    body = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1, "model": "m",
            "choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish_reason}] if choices else []}
    if usage is not None:
        body["usage"] = usage
    return body


def tool_call(id_: str, name: str, arguments: str) -> dict:
    return {"id": id_, "type": "function", "function": {"name": name, "arguments": arguments}}


class Streamer:
    """Stands for the output transformer chain: records what the stream parser emits."""

    def __init__(self):
        self.events, self.marks = [], 0

    def mark_first_chunk(self):
        self.marks += 1

    async def emit(self, event):
        self.events.append(event)


def balanced(events) -> bool:
    """Every block opens once, closes once, and carries content only while open."""
    open_ = set()
    for e in events:
        if e.type.endswith("_start"):
            if e.id in open_:
                return False
            open_.add(e.id)
        elif e.type.endswith("_end"):
            if e.id not in open_:
                return False
            open_.discard(e.id)
        elif e.id not in open_:
            return False
    return not open_


def items(output) -> list[tuple[str, object]]:
    """The output's items as (type, comparable value) pairs."""
    out = []
    for item in output.outputs:
        value = item.output
        if hasattr(value, "model_dump"):
            value = value.model_dump()
        out.append((str(item.type), value))
    return out
