"""The OpenAI Responses API on a FakeServer: recorded replies and streams replayed in
the provider's wire format (SSE events named by their type)."""

from __future__ import annotations

import json

from . import shared  # relative: the fakes are imported as `fakes` and as `tests.fakes`

RECORDED = shared.RECORDED / "openai-responses"

PATH = "/v1/responses"


def recorded_reply(name: str) -> dict:
    return json.loads((RECORDED / name).read_text())


def recorded_events(name: str) -> list[str]:
    """The data lines of a recorded stream, as they came."""
    return [line for line in (RECORDED / name).read_text().splitlines() if line.strip()]


def sse(lines: list[str | dict]) -> list[dict]:
    """SSE events for data lines (texts or mappings), each named by its type."""
    out = []
    for line in lines:
        data = line if isinstance(line, str) else json.dumps(line)
        try:
            name = json.loads(data)["type"]
        except (ValueError, KeyError):
            name = "message"
        out.append({"event": name, "data": data})
    return out


def route_reply(server, body: dict, status: int = 200) -> None:
    server.route("POST", PATH, json=body, status=status)


def route_stream(server, lines: list[str | dict]) -> None:
    server.route("POST", PATH, sse=sse(lines))


def minimal_reply(text: str = "hi", **extra) -> dict:
    return {
        "id": "resp_1",
        "object": "response",
        "status": "completed",
        "output": [{"type": "message", "id": "msg_1", "role": "assistant",
                    "content": [{"type": "output_text", "text": text, "annotations": []}]}],
        "usage": {"input_tokens": 3, "output_tokens": 1, "input_tokens_details": {"cached_tokens": 0},
                  "output_tokens_details": {"reasoning_tokens": 0}},
        **extra,
    }
