"""The Anthropic Messages API on a FakeServer: recorded replies and streams replayed in
the provider's wire format (SSE events named by their type), its token count and its
model records."""

from __future__ import annotations

import json

from . import shared  # relative: the fakes are imported as `fakes` and as `tests.fakes`

RECORDED = shared.RECORDED / "anthropic"

PATH = "/v1/messages"
COUNT_PATH = "/v1/messages/count_tokens"


def recorded_reply(name: str) -> dict:
    return json.loads((RECORDED / name).read_text())


def recorded_events(name: str) -> list[str]:
    """The data lines of a recorded stream, as they came."""
    return [line for line in (RECORDED / name).read_text().splitlines() if line.strip()]


def replies() -> list[str]:
    return sorted(p.name for p in shared.recorded_dir("anthropic").glob("*.json"))


def streams() -> list[str]:
    return sorted(p.name for p in shared.recorded_dir("anthropic").glob("*.chunks.txt"))


def sse(lines: list[str | dict]) -> list[dict]:
    """SSE events for data lines (texts or mappings), each named by its type."""
    out = []
    for line in lines:
        data = line if isinstance(line, str) else json.dumps(line)
        out.append({"event": json.loads(data).get("type", "message"), "data": data})
    return out


def route_reply(server, body: dict, status: int = 200, **kwargs) -> None:
    server.route("POST", PATH, json=body, status=status, **kwargs)


def route_stream(server, lines: list[str | dict], **kwargs) -> None:
    server.route("POST", PATH, sse=sse(lines), **kwargs)


def route_count(server, tokens: int = 7) -> None:
    server.route("POST", COUNT_PATH, json={"input_tokens": tokens})


def route_model(server, model: str, adaptive: bool | None = None, max_input=200000, max_tokens=64000,
                **kwargs) -> None:
    record = {"type": "model", "id": model, "display_name": model, "created_at": "2025-01-01T00:00:00Z",
              "max_input_tokens": max_input, "max_tokens": max_tokens}
    if adaptive is not None:
        record["capabilities"] = {"thinking": {"types": {"adaptive": {"supported": adaptive},
                                                         "enabled": {"supported": True}}}}
    server.route("GET", f"/v1/models/{model}", json=record, **kwargs)


def error_body(kind: str, message: str) -> dict:
    return {"type": "error", "error": {"type": kind, "message": message}, "request_id": "req_1"}


def minimal_reply(text: str = "hi", **extra) -> dict:
    return {
        "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-test",
        "content": [{"type": "text", "text": text}],
        "stop_reason": "end_turn", "stop_sequence": None,
        "usage": {"input_tokens": 3, "output_tokens": 1, "cache_creation_input_tokens": 0,
                  "cache_read_input_tokens": 0},
        **extra,
    }


def stream_of(blocks: list[dict], deltas: dict[int, list[dict]] | None = None, usage=None,
              stop_reason: str = "end_turn") -> list[dict]:
    """A stream's events: message start, each block's start, deltas and stop, message
    delta and stop."""
    start = minimal_reply()
    start["content"], start["stop_reason"] = [], None
    events = [{"type": "message_start", "message": start}]
    for i, block in enumerate(blocks):
        events.append({"type": "content_block_start", "index": i, "content_block": block})
        for d in (deltas or {}).get(i, []):
            events.append({"type": "content_block_delta", "index": i, "delta": d})
        events.append({"type": "content_block_stop", "index": i})
    events.append({"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                   "usage": usage or {"output_tokens": 5}})
    events.append({"type": "message_stop"})
    return events
