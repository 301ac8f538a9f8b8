"""The TwelveLabs embedding API on a FakeServer, in its wire format.

    fake = TwelveLabsFake(fake_server, statuses=["processing", "ready"])
    ... client posts to fake_server.url ...
    fake_server.requests   # as recorded

POST /embed (multipart) answers one segment whose vector is `vector_of` the item's
payload, under "<kind>_embedding"; POST /embed-v2 (JSON) one `data` entry over the
multi-input request; POST /embed/tasks creates a task "task-<n>" whose status requests
walk `statuses` (the last repeats) and whose retrieval gives `segments`.
"""

from __future__ import annotations

import json

from aiohttp import web

KINDS = ("text", "image", "audio")


def vector_of(payload: bytes | str, dim: int = 3) -> list[float]:
    """The vector the fake gives a payload: counts that tell items apart, exact in JSON."""
    data = payload.encode() if isinstance(payload, str) else payload
    return [float(len(data)), float(sum(data) % 97)] + [0.5] * (dim - 2)


def _json(body, status: int = 200) -> web.Response:
    return web.Response(status=status, body=json.dumps(body).encode(), content_type="application/json")


def video_segments(*vectors, clip: int = 1) -> list[dict]:
    """`video` segments with the given vectors, each followed by `clip` clip segments."""
    out = []
    for v in vectors:
        out.append({"float": v, "embedding_scope": "video", "embedding_option": "visual"})
        out += [{"float": [9.0] * len(v), "embedding_scope": "clip", "embedding_option": "visual"}] * clip
    return out


class TwelveLabsFake:
    def __init__(self, server, statuses=("ready",), segments=None, dim: int = 3):
        self.server = server
        self.statuses = list(statuses)
        self.segments = segments if segments is not None else video_segments([1.0, 2.0, 3.0])
        self.dim = dim
        self.tasks: list[str] = []
        server.route("POST", "/embed", handler=self._embed)
        server.route("POST", "/embed-v2", handler=self._embed_v2)
        server.route("POST", "/embed/tasks", handler=self._create_task)

    async def _embed(self, request, recorded):
        fields = {p.name: p for p in recorded.parts}
        for kind in KINDS:
            for suffix in ("", "_url", "_file"):
                part = fields.get(kind + suffix)
                if part is not None:
                    segment = {"float": vector_of(part.data, self.dim)}
                    return _json({"model_name": fields["model_name"].data.decode(),
                                  f"{kind}_embedding": {"segments": [segment], "error_message": None}})
        return _json({"message": "no input"}, 400)

    async def _embed_v2(self, request, recorded):
        body = recorded.json()
        return _json({"data": [{"embedding": vector_of(json.dumps(body["multi_input"], sort_keys=True), self.dim)}]})

    async def _create_task(self, request, recorded):
        task_id = f"task-{len(self.tasks) + 1}"
        self.tasks.append(task_id)
        statuses = list(self.statuses)

        async def status(request, recorded):
            state = statuses.pop(0) if len(statuses) > 1 else statuses[0]
            return _json({"_id": task_id, "status": state, "model_name": "marengo3.0"})

        async def retrieve(request, recorded):
            return _json({"_id": task_id, "model_name": "marengo3.0", "status": "ready",
                          "video_embedding": {"segments": self.segments}})

        self.server.route("GET", f"/embed/tasks/{task_id}/status", handler=status)
        self.server.route("GET", f"/embed/tasks/{task_id}", handler=retrieve)
        return _json({"_id": task_id})

    def answer(self, method: str, path: str, **kwargs):
        """Scripts `method path` in place of the fake's own answers (route again to queue more)."""
        self.server._routes.pop((method.upper(), path), None)
        return self.server.route(method, path, **kwargs)

    def paths(self, method: str | None = None) -> list[str]:
        return [r.path for r in self.server.requests if method is None or r.method == method]
