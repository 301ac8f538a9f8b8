"""A stateful fake of the Anthropic beta Message Batches, Files and Skills APIs on
127.0.0.1, in the provider's wire format: it keeps batches (scripted processing states,
JSON Lines results), files, skills and their versions, pages listings (`after_id` /
`before_id` cursors, or `page` tokens), and records every request. Any query (such as
`?beta=true`) is accepted.

    api = await FakeAnthropicOperations().start()
    api.batch_statuses = ["in_progress", "ended"]; api.results_lines = [...]
    AnthropicLMInvoker("claude-test", api_key="sk-ant", model_kwargs={"base_url": api.url})
"""

from __future__ import annotations

import itertools
import json
from typing import Any

from aiohttp import web
from multidict import CIMultiDict, MultiDict

from fakes.http_server import LocalApp, RecordedRequest, parse_multipart

CREATED = "2025-01-01T00:00:00Z"


def error(kind: str, message: str, status: int) -> web.Response:
    return web.json_response({"type": "error", "error": {"type": kind, "message": message},
                              "request_id": "req_fake"}, status=status)


def not_found(ident: str) -> web.Response:
    return error("not_found_error", f"No such object: {ident}", 404)


class FakeAnthropicOperations(LocalApp):
    def __init__(self, page_size: int = 2) -> None:
        self.requests: list[RecordedRequest] = []
        self.raw_paths: list[str] = []
        self.page_size = page_size
        self.batches: dict[str, dict] = {}
        self.files: dict[str, dict] = {}
        self.contents: dict[str, bytes] = {}
        self.skills: dict[str, dict] = {}
        self.versions: dict[str, dict[str, dict]] = {}  # skill id -> version -> record
        # Scripts: the processing states a batch reports on each retrieval (the last
        # repeats), the lines of its results, and where its `results_url` points
        # (None: this server's own results path).
        self.batch_statuses: list[str] = ["ended"]
        self.results_lines: list[str] = []
        self.results_url: str | None = None
        # Scripted skill listing pages, by token ("" for the first page); None pages the
        # stored skills.
        self.skill_pages: dict[str, dict] | None = None
        # Forced failures: (method, path prefix) -> (status, error type, message)
        self.failures: dict[tuple[str, str], tuple[int, str, str]] = {}
        self._ids = itertools.count(1)

    def _id(self, prefix: str) -> str:
        return f"{prefix}_{next(self._ids):04d}"

    def paths(self) -> list[tuple[str, str]]:
        return [(r.method, r.path) for r in self.requests]

    # --- listing -------------------------------------------------------------------
    def _id_page(self, request: web.Request, items: list[dict]) -> web.Response:
        limit = int(request.query.get("limit", self.page_size))
        ids = [i["id"] for i in items]
        if request.query.get("before_id"):
            end = ids.index(request.query["before_id"]) if request.query["before_id"] in ids else 0
            start = max(0, end - limit)
            page, more = items[start:end], start > 0
        else:
            # Newer clients page with an opaque `page` cursor: here the last id seen.
            after = request.query.get("after_id") or request.query.get("page")
            start = ids.index(after) + 1 if after in ids else (len(items) if after else 0)
            page, more = items[start:start + limit], start + limit < len(items)
        return web.json_response({"data": page, "has_more": more,
                                  "first_id": page[0]["id"] if page else None,
                                  "last_id": page[-1]["id"] if page else None,
                                  "next_page": page[-1]["id"] if more and page else None})

    def _token_page(self, request: web.Request, items: list[dict]) -> web.Response:
        limit = int(request.query.get("limit", self.page_size))
        token = request.query.get("page")
        start = int(token[1:]) if token else 0
        page = items[start:start + limit]
        more = start + limit < len(items)
        return web.json_response({"data": page, "has_more": more,
                                  "next_page": f"p{start + limit}" if more else None})

    # --- handlers ------------------------------------------------------------------
    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        recorded = RecordedRequest(request.method, request.path, MultiDict(request.query),
                                   CIMultiDict(request.headers), body)
        if request.content_type.startswith("multipart/"):
            recorded.parts = await parse_multipart(request.headers, body)
        self.requests.append(recorded)
        self.raw_paths.append(request.raw_path)
        for (method, prefix), (status, kind, message) in self.failures.items():
            if request.method == method and request.path.startswith(prefix):
                return error(kind, message, status)
        parts = [p for p in request.path.split("/") if p][1:]  # after "v1"
        try:
            return await self._route(request.method, parts, recorded, request)
        except KeyError as missing:
            return not_found(str(missing))

    async def _route(self, method: str, parts: list[str], rec: RecordedRequest, request: web.Request):
        if parts[:2] == ["messages", "batches"]:
            return self._batches(method, parts[2:], rec, request)
        if parts[0] == "files":
            return self._files(method, parts[1:], rec, request)
        if parts[0] == "skills":
            return self._skills(method, parts[1:], rec, request)
        return web.Response(status=404, text="no route")

    def _batches(self, method, parts, rec, request):
        if method == "POST" and not parts:
            sent = json.loads(rec.body)
            ident = self._id("msgbatch")
            self.batches[ident] = {
                "id": ident, "type": "message_batch", "processing_status": "in_progress",
                "request_counts": {"processing": len(sent["requests"]), "succeeded": 0, "errored": 0,
                                   "canceled": 0, "expired": 0},
                "ended_at": None, "created_at": CREATED, "expires_at": "2025-01-02T00:00:00Z",
                "archived_at": None, "cancel_initiated_at": None, "results_url": None, "_step": 0,
                "_requests": sent["requests"]}
            return web.json_response(self._public(self.batches[ident]))
        if method == "GET" and not parts:
            return self._id_page(request, [self._public(b) for b in self.batches.values()])
        if parts[-1] == "results":
            return web.Response(body="".join(line + "\n" for line in self.results_lines).encode(),
                                content_type="application/binary")
        batch = self.batches[parts[0]]
        if method == "POST" and parts[-1] == "cancel":
            batch["processing_status"] = "canceling"
            batch["cancel_initiated_at"] = CREATED
            return web.json_response(self._public(batch))
        statuses = self.batch_statuses
        batch["processing_status"] = statuses[min(batch["_step"], len(statuses) - 1)]
        batch["_step"] += 1
        if batch["processing_status"] == "ended":
            batch["results_url"] = self.results_url or f"{self.url}/v1/messages/batches/{batch['id']}/results"
        return web.json_response(self._public(batch))

    def _files(self, method, parts, rec, request):
        if method == "POST" and not parts:
            upload = {p.name: p for p in rec.parts}["file"]
            ident = self._id("file")
            self.files[ident] = {"id": ident, "type": "file", "filename": upload.filename,
                                 "mime_type": upload.content_type, "size_bytes": len(upload.data),
                                 "created_at": CREATED, "downloadable": True}
            self.contents[ident] = upload.data
            return web.json_response(self.files[ident])
        if method == "GET" and not parts:
            return self._id_page(request, list(self.files.values()))
        ident = parts[0]
        if ident not in self.files:
            raise KeyError(ident)
        if method == "GET" and parts[-1] == "content":
            return web.Response(body=self.contents[ident], content_type="application/octet-stream")
        if method == "GET":
            return web.json_response(self.files[ident])
        del self.files[ident]
        return web.json_response({"id": ident, "type": "file_deleted"})

    def _new_version(self, skill_id: str, rec: RecordedRequest) -> dict:
        archive = next(p for p in rec.parts if p.name == "files[]")
        version = str(1759178010641129 + next(self._ids))
        name = archive.filename.rsplit(".", 1)[0]
        record = {"id": f"skillver_{version}", "type": "skill_version", "skill_id": skill_id, "version": version,
                  "name": name, "description": f"The {name} skill.", "directory": name, "created_at": CREATED}
        self.versions.setdefault(skill_id, {})[version] = record
        self.skills[skill_id]["latest_version"] = version
        return record

    def _skills(self, method, parts, rec, request):
        if method == "POST" and not parts:
            fields = {p.name: p for p in rec.parts}
            ident = self._id("skill")
            self.skills[ident] = {"id": ident, "type": "skill", "source": "custom",
                                  "display_title": next((fields[k].data.decode() for k in ("display_title", "display_name")
                                                         if k in fields), None),
                                  "latest_version": None, "created_at": CREATED, "updated_at": CREATED}
            self._new_version(ident, rec)
            return web.json_response(self.skills[ident])
        if method == "GET" and not parts:
            if self.skill_pages is not None:
                return web.json_response(self.skill_pages[request.query.get("page", "")])
            return self._token_page(request, list(self.skills.values()))
        skill = parts[0]
        if skill not in self.skills:
            raise KeyError(skill)
        if len(parts) == 1:
            if method == "GET":
                return web.json_response(self.skills[skill])
            if self.versions.get(skill):
                return error("invalid_request_error", "Cannot delete a skill with existing versions.", 400)
            del self.skills[skill]
            return web.json_response({"id": skill, "type": "skill_deleted"})
        versions = self.versions.setdefault(skill, {})
        if method == "POST":
            return web.json_response(self._new_version(skill, rec))
        if len(parts) == 2:
            return self._token_page(request, list(versions.values()))
        record = versions[parts[2]]
        if method == "GET":
            return web.json_response(record)
        del versions[parts[2]]
        return web.json_response({"id": record["version"], "type": "skill_version_deleted"})

    @staticmethod
    def _public(record: dict) -> dict:
        return {k: v for k, v in record.items() if not k.startswith("_")}
