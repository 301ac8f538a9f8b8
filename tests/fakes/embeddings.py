"""Embedding APIs on a FakeServer, each in its provider's wire format.

The handlers answer from the request: item i of a request gets `vector(i)` (or the
vector a test scripts), so counts and order can be checked on both sides. Requests are
recorded by the server as usual.
"""

from __future__ import annotations

import base64
import json
import struct

from aiohttp import web

from . import shared  # relative: the fakes are imported as `fakes` and as `tests.fakes`

RECORDED = shared.RECORDED


def vector(i: int, dim: int = 3) -> list[float]:
    """The vector of item i: exact in float32, so base64 round trips keep it."""
    return [float(i) + k / 4 for k in range(dim)]


def b64(values: list[float]) -> str:
    return base64.b64encode(struct.pack(f"<{len(values)}f", *values)).decode()


def recorded(name: str) -> dict:
    """A recorded reply, e.g. "cohere-embed/cohere-embedding.json"."""
    return json.loads((RECORDED / name).read_text())


def _json(body, status: int = 200) -> web.Response:
    return web.Response(status=status, body=json.dumps(body).encode(), content_type="application/json")


def openai_handler(dim: int = 3, reverse: bool = False, drop: int = 0, index: bool = True):
    """OpenAI /embeddings (also Azure, Jina, vLLM, TEI): base64 when asked."""

    async def handle(request, recorded_request):
        body = recorded_request.json()
        inputs = body.get("input", body.get("messages"))
        count = len(inputs) if isinstance(inputs, list) and "messages" not in body else 1
        items = []
        for i in range(count):
            values = vector(i, dim)
            item = {"object": "embedding", "embedding": b64(values) if body.get("encoding_format") == "base64" else values}
            if index:
                item["index"] = i
            items.append(item)
        if reverse:
            items.reverse()
        items = items[: len(items) - drop]
        return _json({"object": "list", "data": items, "model": body.get("model"),
                      "usage": {"prompt_tokens": count, "total_tokens": count}})

    return handle


def route_openai(server, path: str = "/v1/embeddings", **kwargs) -> None:
    server.route("POST", path, handler=openai_handler(**kwargs))


def cohere_handler(dim: int = 3):
    """Cohere /v2/embed: one float vector per text, image or input, in order."""

    async def handle(request, recorded_request):
        body = recorded_request.json()
        count = sum(len(body.get(k) or []) for k in ("texts", "images", "inputs"))
        return _json({"id": "e-1", "texts": body.get("texts") or [],
                      "embeddings": {"float": [vector(i, dim) for i in range(count)]},
                      "meta": {"api_version": {"version": "2"}, "billed_units": {"input_tokens": count}},
                      "response_type": "embeddings_by_type"})

    return handle


def _voyage_values(body, values):
    dtype = body.get("output_dtype") or "float"
    if body.get("encoding_format") == "base64" and dtype == "float":
        return b64(values)
    return values


def voyage_handler(dim: int = 3):
    """Voyage /embeddings, /multimodalembeddings and /contextualizedembeddings."""

    async def handle(request, recorded_request):
        body = recorded_request.json()
        if request.path.endswith("/contextualizedembeddings"):
            results = [{"object": "list", "index": d,
                        "data": [{"object": "embedding", "index": c,
                                  "embedding": _voyage_values(body, vector(d * 10 + c, dim))}
                                 for c in range(len(doc))]}
                       for d, doc in enumerate(body["inputs"])]
            return _json({"object": "list", "data": results, "model": body["model"], "usage": {"total_tokens": 7}})
        inputs = body["input"] if "input" in body else body["inputs"]
        data = [{"object": "embedding", "index": i, "embedding": _voyage_values(body, vector(i, dim))}
                for i in range(len(inputs))]
        return _json({"object": "list", "data": data, "model": body["model"], "usage": {"total_tokens": 5}})

    return handle


def hf_handler(dim: int = 3, shape: str = "row"):
    """Feature extraction: one vector (a row, or a (1, dim) matrix) per request."""

    async def handle(request, recorded_request):
        text = recorded_request.json()["inputs"]
        values = vector(len(text), dim)
        out = {"row": values, "matrix": [values], "tokens": [values, values]}[shape]
        return _json(out)

    return handle


def gemini_handler(dim: int = 3):
    """Gemini batchEmbedContents: one embedding per request of the batch."""

    async def handle(request, recorded_request):
        body = recorded_request.json()
        return _json({"embeddings": [{"values": vector(i, dim)} for i in range(len(body["requests"]))]})

    return handle


def attachment(data: bytes, mime_type: str):
    """An inline Attachment of `data` with the MIME type given."""
    from ravu_inference.schema import Attachment

    extension = mime_type.split("/")[-1]
    return Attachment(data=data, filename=f"file.{extension}", mime_type=mime_type, extension=extension)


PNG_BYTES = b"\x89PNG\r\n\x1a\n" + b"\0" * 16
