"""A stateful fake of the OpenAI Files, Batches and Vector Stores APIs on 127.0.0.1, in
the provider's wire format: it stores uploads, runs batch jobs through scripted
statuses, pages listings with `after` cursors, and records every request.

    api = FakeOpenAIOperations(); await api.start()
    api.batch_statuses = ["in_progress", "completed"]; api.batch_output = "...jsonl..."
    OpenAILMInvoker("gpt-4.1", api_key="sk-test", base_url=api.url + "/v1")
"""

from __future__ import annotations

import itertools
import json
from typing import Any

from aiohttp import web
from multidict import CIMultiDict, MultiDict

from fakes.http_server import LocalApp, RecordedRequest, parse_multipart


def not_found(kind: str, ident: str) -> web.Response:
    return web.json_response({"error": {"message": f"No such {kind}: '{ident}'", "type": "invalid_request_error",
                                        "param": None, "code": None}}, status=404)


class FakeOpenAIOperations(LocalApp):
    def __init__(self, page_size: int = 2) -> None:
        self.requests: list[RecordedRequest] = []
        self.raw_paths: list[str] = []  # as sent, percent-encoding kept
        self.files: dict[str, dict] = {}
        self.contents: dict[str, bytes] = {}
        self.batches: dict[str, dict] = {}
        self.stores: dict[str, dict] = {}
        self.store_files: dict[tuple[str, str], dict] = {}
        self.page_size = page_size
        # Scripts: the statuses a batch job reports on each retrieval (the last repeats),
        # the output and error files of a completed job, and a vector-store file's statuses.
        self.batch_statuses: list[str] = ["completed"]
        self.batch_output: str | None = ""
        self.batch_errors: str | None = None
        self.batch_error_list: Any = None
        self.file_statuses: list[dict] = [{"status": "completed", "last_error": None}]
        # Forced failures: (method, path prefix) -> (status, error body)
        self.failures: dict[tuple[str, str], tuple[int, dict]] = {}
        self._ids = itertools.count(1)

    def _id(self, prefix: str) -> str:
        return f"{prefix}-{next(self._ids)}"

    def paths(self) -> list[tuple[str, str]]:
        return [(r.method, r.path) for r in self.requests]

    # --- listing -------------------------------------------------------------------
    def _page(self, request: web.Request, items: list[dict]) -> web.Response:
        limit = int(request.query.get("limit", self.page_size))
        after = request.query.get("after")
        start = 0
        if after:
            ids = [i["id"] for i in items]
            start = ids.index(after) + 1 if after in ids else len(items)
        page = items[start:start + limit]
        return web.json_response({"object": "list", "data": page,
                                  "first_id": page[0]["id"] if page else None,
                                  "last_id": page[-1]["id"] if page else None,
                                  "has_more": start + limit < len(items)})

    # --- handlers ------------------------------------------------------------------
    async def _handle(self, request: web.Request) -> web.StreamResponse:
        body = await request.read()
        recorded = RecordedRequest(request.method, request.path, MultiDict(request.query),
                                   CIMultiDict(request.headers), body)
        if request.content_type.startswith("multipart/"):
            recorded.parts = await parse_multipart(request.headers, body)
        self.requests.append(recorded)
        self.raw_paths.append(request.raw_path)
        for (method, prefix), (status, error) in self.failures.items():
            if request.method == method and request.path.startswith(prefix):
                return web.json_response(error, status=status)
        parts = [p for p in request.path.split("/") if p][1:]  # after "v1"
        try:
            return await self._route(request.method, parts, recorded, request)
        except KeyError as missing:
            return not_found(parts[0], str(missing))

    async def _route(self, method: str, parts: list[str], rec: RecordedRequest, request: web.Request):
        kind = parts[0]
        if kind == "files":
            if method == "POST" and len(parts) == 1:
                fields = {p.name: p for p in rec.parts}
                upload = fields["file"]
                ident = self._id("file")
                record = {"id": ident, "object": "file", "bytes": len(upload.data), "created_at": 1700000000,
                          "filename": upload.filename, "purpose": fields["purpose"].data.decode(),
                          "status": "processed", "expires_at": None, "status_details": None}
                self.files[ident] = record
                self.contents[ident] = upload.data
                return web.json_response(record)
            if method == "GET" and len(parts) == 1:
                return self._page(request, list(self.files.values()))
            ident = parts[1]
            if ident not in self.files:
                raise KeyError(ident)
            if method == "GET" and len(parts) == 3:
                return web.Response(body=self.contents[ident], content_type="application/octet-stream")
            if method == "GET":
                return web.json_response(self.files[ident])
            if method == "DELETE":
                del self.files[ident]
                return web.json_response({"id": ident, "object": "file", "deleted": True})
        if kind == "batches":
            if method == "POST" and len(parts) == 1:
                sent = json.loads(rec.body)
                ident = self._id("batch")
                self.batches[ident] = {"id": ident, "object": "batch", "endpoint": sent["endpoint"],
                                       "input_file_id": sent["input_file_id"], "errors": None,
                                       "completion_window": sent["completion_window"], "status": "validating",
                                       "output_file_id": None, "error_file_id": None, "created_at": 1700000000,
                                       "request_counts": {"total": 0, "completed": 0, "failed": 0},
                                       "metadata": sent.get("metadata"), "_step": 0}
                return web.json_response(self._public(self.batches[ident]))
            if method == "GET" and len(parts) == 1:
                return self._page(request, [self._public(b) for b in self.batches.values()])
            batch = self.batches[parts[1]]
            if method == "POST" and parts[-1] == "cancel":
                batch["status"] = "cancelling"
                return web.json_response(self._public(batch))
            statuses = self.batch_statuses
            batch["status"] = statuses[min(batch["_step"], len(statuses) - 1)]
            batch["_step"] += 1
            if batch["status"] in ("completed", "expired", "cancelled"):
                self._attach_results(batch)
            batch["errors"] = self.batch_error_list
            return web.json_response(self._public(batch))
        if kind == "vector_stores":
            if method == "POST" and len(parts) == 1:
                sent = json.loads(rec.body) if rec.body else {}
                ident = self._id("vs")
                self.stores[ident] = {"id": ident, "object": "vector_store", "name": sent.get("name"),
                                      "created_at": 1700000000, "status": "completed", "usage_bytes": 0,
                                      "file_counts": {"in_progress": 0, "completed": 0, "failed": 0,
                                                      "cancelled": 0, "total": 0},
                                      "metadata": sent.get("metadata"), "expires_after": None,
                                      "expires_at": None, "last_active_at": None}
                return web.json_response(self.stores[ident])
            if method == "GET" and len(parts) == 1:
                return self._page(request, list(self.stores.values()))
            store = parts[1]
            if store not in self.stores:
                raise KeyError(store)
            if method == "DELETE":
                del self.stores[store]
                return web.json_response({"id": store, "object": "vector_store.deleted", "deleted": True})
            if method == "POST" and parts[2] == "files":
                sent = json.loads(rec.body)
                record = {"id": sent["file_id"], "object": "vector_store.file", "vector_store_id": store,
                          "status": "in_progress", "last_error": None, "created_at": 1700000000,
                          "usage_bytes": 0, "_step": 0}
                self.store_files[(store, sent["file_id"])] = record
                return web.json_response({k: v for k, v in record.items() if not k.startswith("_")})
            record = self.store_files[(store, parts[3])]
            script = self.file_statuses[min(record["_step"], len(self.file_statuses) - 1)]
            record["_step"] += 1
            record.update(script)
            return web.json_response({k: v for k, v in record.items() if not k.startswith("_")})
        return web.Response(status=404, text="no route")

    def _attach_results(self, batch: dict) -> None:
        if batch["output_file_id"] is None and self.batch_output is not None:
            ident = self._id("file")
            self.files[ident] = {"id": ident, "object": "file", "bytes": len(self.batch_output),
                                 "created_at": 1700000000, "filename": "batch_output.jsonl",
                                 "purpose": "batch_output", "status": "processed"}
            self.contents[ident] = self.batch_output.encode()
            batch["output_file_id"] = ident
        if batch["error_file_id"] is None and self.batch_errors is not None:
            ident = self._id("file")
            self.files[ident] = {"id": ident, "object": "file", "bytes": len(self.batch_errors),
                                 "created_at": 1700000000, "filename": "batch_errors.jsonl",
                                 "purpose": "batch_output", "status": "processed"}
            self.contents[ident] = self.batch_errors.encode()
            batch["error_file_id"] = ident

    @staticmethod
    def _public(batch: dict) -> dict:
        return {k: v for k, v in batch.items() if not k.startswith("_")}
