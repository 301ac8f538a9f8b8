"""The Google Gen AI REST API (Gemini API paths, Vertex AI paths on request) on a FakeServer:
generateContent, streamGenerateContent?alt=sse, countTokens, model get, the resumable
upload, file get and delete, with the recorded replies of tests/fakes/recorded/google/."""

from __future__ import annotations

import json

from aiohttp import web

from . import shared  # relative: the fakes are imported as `fakes` and as `tests.fakes`

RECORDED = shared.RECORDED / "google"

MODEL = "gemini-test"


def model_path(model: str = MODEL, vertex: tuple[str, str] | None = None) -> str:
    if vertex:
        project, location = vertex
        return f"/v1beta1/projects/{project}/locations/{location}/publishers/google/models/{model}"
    return f"/v1beta/models/{model}"


def recorded_reply(name: str) -> dict:
    return json.loads((RECORDED / name).read_text())


def recorded_chunks(name: str) -> list[str]:
    return [line for line in (RECORDED / name).read_text().splitlines() if line.strip()]


def reply(*parts: dict, finish: str | None = "STOP", usage: dict | None = None, **extra) -> dict:
    candidate = {"content": {"role": "model", "parts": list(parts)}, "index": 0}
    if finish:
        candidate["finishReason"] = finish
    body = {"candidates": [candidate], **extra}
    body["usageMetadata"] = usage if usage is not None else {"promptTokenCount": 3, "candidatesTokenCount": 2}
    return body


def route_reply(server, body: dict, status: int = 200, **kw) -> None:
    server.route("POST", model_path(**kw) + ":generateContent", json=body, status=status)


def route_stream(server, lines: list, pause: float = 0.0, **kw) -> None:
    server.route("POST", model_path(**kw) + ":streamGenerateContent", sse=sse(lines), pause=pause)


def route_files(server, states: tuple[str, ...] = ("ACTIVE",), fail_uploads: int = 0) -> dict:
    """The Files API: each upload names the file files/f<n>; a file's `get` walks `states`
    (the first is the upload's). The `fail_uploads` first uploads are answered 500."""
    seen = {"uploads": 0, "deleted": [], "chunks": []}

    async def start(request, recorded):
        seen["uploads"] += 1
        n = seen["uploads"]
        if n <= fail_uploads:
            return web.json_response({"error": {"code": 500, "message": "boom", "status": "INTERNAL"}}, status=500)
        return web.Response(headers={"x-goog-upload-url": f"{server.url}/upload-session/{n}"})

    async def chunk(request, recorded):
        n = request.path.rsplit("/", 1)[1]
        seen["chunks"].append((n, recorded.headers.get("X-Goog-Upload-Command"),
                               int(recorded.headers.get("X-Goog-Upload-Offset")), len(recorded.body)))
        if "finalize" not in recorded.headers.get("X-Goog-Upload-Command", ""):
            return web.Response(headers={"x-goog-upload-status": "active"})
        file = {"name": f"files/f{n}", "uri": f"{server.url}/v1beta/files/f{n}", "state": states[0],
                "mimeType": recorded.headers.get("X-Goog-Upload-Header-Content-Type", "")}
        return web.json_response({"file": file}, headers={"x-goog-upload-status": "final"})

    reads: dict[str, int] = {}

    async def get(request, recorded):
        name = request.path.split("/v1beta/")[1]
        reads[name] = reads.get(name, 0) + 1
        state = states[min(reads[name], len(states) - 1)]
        return web.json_response({"name": name, "uri": f"{server.url}/v1beta/{name}", "state": state,
                                  "error": {"message": "bad file"} if state == "FAILED" else None})

    async def delete(request, recorded):
        seen["deleted"].append(request.path.split("/v1beta/")[1])
        return web.json_response({})

    server.route("POST", "/upload/v1beta/files", handler=start)
    for n in range(1, 40):
        server.route("POST", f"/upload-session/{n}", handler=chunk)
        server.route("GET", f"/v1beta/files/f{n}", handler=get)
        server.route("DELETE", f"/v1beta/files/f{n}", handler=delete)
    return seen


def sse(lines: list) -> list[dict]:
    """SSE events for data lines (texts or mappings), as streamGenerateContent?alt=sse sends them."""
    return [{"data": line if isinstance(line, str) else json.dumps(line)} for line in lines]


def long_stream(pieces: int = 200) -> list[str]:
    """A long streamed answer in the recorded chunks' shape: `pieces` text chunks, then the
    recorded last chunk with its finish reason."""
    first, *_, last = recorded_chunks("google-text.chunks.txt")
    return [first] * pieces + [last]


def batch_operation(name: str, state: str, responses: list | None = None, error: dict | None = None) -> dict:
    """A batch as the Gemini API sends it: an operation with the job under `metadata`."""
    meta = {"@type": "type.googleapis.com/google.ai.generativelanguage.v1main.GenerateContentBatch",
            "model": f"models/{MODEL}", "displayName": "job", "state": state}
    if responses is not None:
        meta["output"] = {"inlinedResponses": {"inlinedResponses": responses}}
    body = {"name": name, "metadata": meta}
    if error:
        body["error"] = error
    return body


def route_batches(server, job: dict, pages: list[list[dict]] | None = None) -> None:
    """Batch create, get and cancel of `job`, and the listing `pages` (nextPageToken chained)."""
    job_id = job["name"].split("/")[-1]
    server.route("POST", f"/v1beta/models/{MODEL}:batchGenerateContent", json=job)
    server.route("GET", f"/v1beta/batches/{job_id}", json=job)
    server.route("POST", f"/v1beta/batches/{job_id}:cancel", json={})
    pages = pages or [[]]

    async def listing(request, recorded):
        n = int(request.query.get("pageToken") or 0)
        body = {"operations": pages[n]}
        if n + 1 < len(pages):
            body["nextPageToken"] = str(n + 1)
        return web.json_response(body)

    server.route("GET", "/v1beta/batches", handler=listing)


def route_stores(server, stores: list[dict] = (), done_after: int = 0, error: dict | None = None,
                 upload_origin: str | None = None) -> dict:
    """File-search stores: create answers stores/s1, the listing gives `stores`, delete
    records its query; an upload's operation is done after `done_after` reads."""
    seen = {"reads": 0, "deleted": [], "chunks": []}
    store = {"name": "fileSearchStores/s1", "displayName": "docs", "createTime": "2025-01-01T00:00:00Z"}
    server.route("POST", "/v1beta/fileSearchStores", json=store)
    server.route("GET", "/v1beta/fileSearchStores", json={"fileSearchStores": list(stores)})

    async def delete(request, recorded):
        seen["deleted"].append((request.path, dict(request.query)))
        return web.json_response({})

    server.route("DELETE", "/v1beta/fileSearchStores/s1", handler=delete)
    op_name = "fileSearchStores/s1/upload/operations/op1"

    def operation(done: bool) -> dict:
        body = {"name": op_name}
        if done:
            body["done"] = True
            if error:
                body["error"] = error
            else:
                body["response"] = {"documentName": "fileSearchStores/s1/documents/d1"}
        return body

    async def start(request, recorded):
        seen["start"] = recorded
        return web.Response(headers={"x-goog-upload-url": f"{upload_origin or server.url}/store-session/1"})

    async def chunk(request, recorded):
        seen["chunks"].append(recorded)
        return web.json_response(operation(done_after == 0), headers={"x-goog-upload-status": "final"})

    async def get(request, recorded):
        seen["reads"] += 1
        return web.json_response(operation(seen["reads"] >= done_after))

    server.route("POST", "/upload/v1beta/fileSearchStores/s1:uploadToFileSearchStore", handler=start)
    server.route("POST", "/store-session/1", handler=chunk)
    server.route("GET", f"/v1beta/{op_name}", handler=get)
    return seen
