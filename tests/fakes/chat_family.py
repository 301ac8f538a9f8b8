"""Helpers for the tests of the invokers built on the Chat Completions invoker: a
streamer that records what the stream parser emits, and readers of its events and of
output items."""

from __future__ import annotations

import json

from fakes.openai_chat_completions import recorded_chunks, reply


def completion(content: str | None = "hi", *, usage: dict | None = None, **message) -> dict:
    """A chat completion whose one message holds `content` and the `message` members."""
    return reply({"content": content, **message}, usage=usage)


def chunk_dicts(name: str) -> list[dict]:
    """The chunks of a recorded stream, decoded."""
    return [json.loads(line) for line in recorded_chunks(name)]


def tool_call(id_: str, name: str, arguments: str) -> dict:
    """One tool call of a Chat Completions message."""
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
