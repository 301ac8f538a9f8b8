"""The Google operations' replies read by their published types: records generated
from google-genai's `File` and `FileSearchStore`, served on loopback and read by our
operations and by google-genai from the same bytes (the SDK's `model_dump()` is the oracle),
and the faults of a reply (one that is no record, a listing page that is no object, a
cursor that repeats, a number beyond 64 bits), which
reach the caller as the operation's error, never as a client's private or C++ error."""

from __future__ import annotations

import asyncio
import json

import pytest
from aiohttp import web
from fakes.google_genai import MODEL, batch_operation, recorded_reply, route_batches, route_stores
from fakes.reply_types import Models

from ravu_inference.exceptions import FileOperationError, ProviderInternalError
from ravu_inference.lm_invoker import GoogleLMInvoker
from ravu_inference.schema import Attachment, AttachmentStore


genai = pytest.importorskip("google.genai")
types = genai.types

SEEDS = range(8)
FILE = Attachment(data=b"hello world", filename="a.txt", mime_type="text/plain", extension="txt")
STORE = AttachmentStore(id="fileSearchStores/s1", provider="google")
JOB = "batches/b1"


def invoker(server):
    inv = GoogleLMInvoker(MODEL, api_key="g-key", retry_config={"max_retries": 0, "timeout": 10})
    inv.client_params["http_options"]["base_url"] = server.url
    return inv


def sdk(server):
    return genai.Client(api_key="g-key", http_options={"base_url": server.url})


def records(seed, cls, **pins):
    """Bodies of `cls` as the service sends them: int64 members as their decimal text now and then."""
    counts = lambda g: str(g.count()) if g.rng.random() < 0.5 else g.count()  # noqa: E731
    gen = Models(seed, unknown=0.0, overrides={"size_bytes": counts, "active_documents_count": counts})
    return gen.model(cls, **pins)


def route_upload(server, reply_body, final=True, url=True):
    """The resumable upload: the start names the session (unless `url` is false); the session
    answers `reply_body` (bytes), finalized unless `final` is false."""
    async def start(request, recorded):
        return web.Response(headers={"x-goog-upload-url": f"{server.url}/upload-session/1"} if url else {})

    async def chunk(request, recorded):
        return web.Response(body=reply_body, content_type="application/json",
                            headers={"x-goog-upload-status": "final" if final else "active"})

    server.route("POST", "/upload/v1beta/files", handler=start)
    server.route("POST", "/upload-session/1", handler=chunk)


def without(dump, *keys):
    return {k: v for k, v in dump.items() if k not in keys}


# --- records as google-genai dumps them -------------------------------------------------------


@pytest.mark.parametrize("seed", SEEDS)
async def test_file_records_are_the_sdks_dump(fake_server, seed):
    body = records(seed, types.File, name="files/x", state="ACTIVE", create_time="2025-01-02T03:04:05.250Z")
    fake_server.route("GET", "/v1beta/files/x", json=body)
    fake_server.route("GET", "/v1beta/files", json={"files": [body]})
    route_upload(fake_server, json.dumps({"file": body}).encode())
    inv = invoker(fake_server)
    client = sdk(fake_server)
    theirs = await client.aio.files.get(name="files/x")
    expected = without(theirs.model_dump(), "name", "uri")
    for got in (await inv.file.retrieve("files/x"), (await inv.file.list())[0], await inv.file.upload(FILE)):
        assert (got.id, got.url) == (theirs.name, theirs.uri)
        assert got.metadata == expected
        assert list(got.metadata) == list(expected)


@pytest.mark.parametrize("seed", SEEDS)
async def test_store_records_are_the_sdks_dump(fake_server, seed):
    body = records(seed, types.FileSearchStore, name="fileSearchStores/s1")
    fake_server.route("POST", "/v1beta/fileSearchStores", json=body)
    fake_server.route("GET", "/v1beta/fileSearchStores", json={"fileSearchStores": [body]})
    client = sdk(fake_server)
    theirs = await client.aio.file_search_stores.create()
    assert [s.model_dump() for s in await client.aio.file_search_stores.list()] == [theirs.model_dump()]
    inv = invoker(fake_server)
    expected = without(theirs.model_dump(), "name")
    for got in (await inv.data_store.create(), (await inv.data_store.list())[0]):
        assert got.id == theirs.name and got.metadata == expected and list(got.metadata) == list(expected)


async def test_a_batch_job_with_a_count_beyond_64_bits_is_read_whole(fake_server):
    recorded = recorded_reply("google-text.json")
    big = {**recorded, "usageMetadata": {**recorded.get("usageMetadata", {}), "promptTokenCount": 10**25}}
    route_batches(fake_server, batch_operation(JOB, "BATCH_STATE_SUCCEEDED", [{"response": big},
                                                                              {"response": recorded}]))
    client = sdk(fake_server)
    job = await client.aio.batches.get(name=JOB)
    assert job.dest.inlined_responses[0].response.usage_metadata.prompt_token_count == 10**25
    results = await invoker(fake_server).batch.retrieve(JOB)
    assert list(results) == ["1", "2"]
    assert results["1"].token_usage.input_tokens == 10**25
    assert results["1"].text == results["2"].text == job.dest.inlined_responses[1].response.text


# --- faults of a reply ------------------------------------------------------------------------


@pytest.mark.parametrize("body", [b"[1]", b"null", b'{"files": 5, "operations": 5, "fileSearchStores": 5}',
                                  b'{"files": [1], "operations": [1], "fileSearchStores": [1]}'])
async def test_a_listing_page_that_is_not_one_is_the_operations_error(fake_server, body):
    for path in ("/v1beta/files", "/v1beta/batches", "/v1beta/fileSearchStores"):
        fake_server.route("GET", path, body=body, headers={"Content-Type": "application/json"})
    inv = invoker(fake_server)
    with pytest.raises(FileOperationError, match=r"file\.list"):
        await inv.file.list()
    for op in (inv.batch.list, inv.data_store.list):
        with pytest.raises(ProviderInternalError):
            await op()


async def test_a_repeated_page_token_ends_the_listing(fake_server):
    pages = {None: ("batches/a", "1"), "1": ("batches/b", "1")}

    async def listing(request, recorded):
        name, token = pages[request.query.get("pageToken")]
        return web.json_response({"operations": [batch_operation(name, "BATCH_STATE_RUNNING")],
                                  "nextPageToken": token})

    fake_server.route("GET", "/v1beta/batches", handler=listing)
    rows = await asyncio.wait_for(invoker(fake_server).batch.list(), 10)
    assert [r["id"] for r in rows] == ["batches/a", "batches/b"]
    assert len([r for r in fake_server.requests if r.path == "/v1beta/batches"]) == 2


@pytest.mark.parametrize("reply, final, url, reason", [
    (b'{"file": {"name": "files/u", "state": "ACTIVE"}}', True, False, "names no upload URL"),
    (b'{"file": {"name": "files/u", "state": "ACTIVE"}}', False, True, "does not finalize it"),
    (b'{"name": "files/u"}', True, True, "file"),
    (b"null", True, True, "null"),
])
async def test_upload_reply_faults_are_file_operation_errors(fake_server, reply, final, url, reason):
    route_upload(fake_server, reply, final=final, url=url)
    with pytest.raises(FileOperationError, match=r"Failed to execute `file\.upload\(\)`: .*" + reason) as caught:
        await invoker(fake_server).file.upload(FILE)
    assert type(caught.value.__cause__) is not RuntimeError


@pytest.mark.parametrize("job, held", [
    (batch_operation(JOB, "BATCH_STATE_SUCCEEDED", [{"response": {"candidates": [{"content": {"parts": "oops"}}]}}]),
     "parts"),
    (batch_operation(JOB, "BATCH_STATE_SUCCEEDED", [{"response": "oops"}]), "response"),
])
async def test_batch_reply_faults_are_provider_errors(fake_server, job, held):
    route_batches(fake_server, job)
    with pytest.raises(ProviderInternalError, match=held):
        await invoker(fake_server).batch.retrieve(JOB)


async def test_batch_and_store_bodies_that_are_not_json_are_provider_errors(fake_server):
    fake_server.route("GET", "/v1beta/batches/b1", body=b"<html>gateway</html>", headers={"Content-Type": "text/html"})
    fake_server.route("POST", "/v1beta/fileSearchStores", body=b"null", headers={"Content-Type": "application/json"})
    inv = invoker(fake_server)
    with pytest.raises(ProviderInternalError):
        await inv.batch.status(JOB)
    with pytest.raises(ProviderInternalError, match="null"):
        await inv.data_store.create()


OPERATION = {"name": "fileSearchStores/s1/upload/operations/op1"}


@pytest.mark.parametrize("reply, member", [
    ({}, "name"),  # not done, and nothing to read it again by
    ({"done": False}, "name"),
    ({**OPERATION, "name": 5}, "name"),
    ({**OPERATION, "done": "false"}, "done"),  # a text is no boolean, whatever it says
    ({**OPERATION, "done": True, "error": "boom"}, "error"),
])
async def test_add_file_operation_faults_are_refused_naming_them(fake_server, monkeypatch, reply, member):
    fake_server.route("POST", "/store-session/1", json=reply, headers={"x-goog-upload-status": "final"})
    seen = route_stores(fake_server)
    monkeypatch.setattr("ravu_inference.constants.UPLOAD_FILE_STATUS_CHECK_INTERVAL", 0.0)
    with pytest.raises(ProviderInternalError, match=f"`{member}`"):
        await invoker(fake_server).data_store.add_file(STORE, FILE)
    assert seen["reads"] == 0


# --- members of another type, and a record's name missing ---------------------------------------

GOOD_FILE = {"name": "files/f1", "uri": "u-f1", "mimeType": "text/plain", "state": "ACTIVE"}
GOOD_STORE = {"name": "fileSearchStores/s1", "displayName": "docs", "embeddingModel": "m"}


@pytest.mark.parametrize("op, path, body, error, member", [
    ("data_store.list", "/v1beta/fileSearchStores", {"fileSearchStores": [{"displayName": "docs"}]},
     ProviderInternalError, "fileSearchStores.name"),
    ("data_store.list", "/v1beta/fileSearchStores", {"fileSearchStores": [{**GOOD_STORE, "name": 5}]},
     ProviderInternalError, "fileSearchStores.name"),
    ("data_store.list", "/v1beta/fileSearchStores", {"fileSearchStores": [{**GOOD_STORE, "embeddingModel": []}]},
     ProviderInternalError, "fileSearchStores.embeddingModel"),
    ("file.list", "/v1beta/files", {"files": [{**GOOD_FILE, "uri": 5}]}, FileOperationError, "files.uri"),
    ("file.list", "/v1beta/files", {"files": [{**GOOD_FILE, "source": []}]}, FileOperationError, "files.source"),
    ("file.retrieve", "/v1beta/files/f1", {**GOOD_FILE, "state": {}}, FileOperationError, "state"),
    ("file.retrieve", "/v1beta/files/f1", {k: v for k, v in GOOD_FILE.items() if k != "name"},
     FileOperationError, "name"),
    ("batch.status", "/v1beta/batches/b1",
     {**batch_operation(JOB, "BATCH_STATE_RUNNING"), "metadata": {"state": 5}}, ProviderInternalError,
     "metadata.state"),
    ("batch.retrieve", "/v1beta/batches/b1", {**batch_operation(JOB, "BATCH_STATE_SUCCEEDED"), "metadata": ["abc"]},
     ProviderInternalError, "metadata"),
    ("batch.retrieve", "/v1beta/batches/b1", batch_operation(JOB, "BATCH_STATE_SUCCEEDED", [[]]),
     ProviderInternalError, "metadata.output.inlinedResponses.inlinedResponses"),
    # a job without its name or its state is another service's reply, never {} or UNKNOWN
    ("batch.retrieve", "/v1beta/batches/b1", {}, ProviderInternalError, "name"),
    ("batch.status", "/v1beta/batches/b1", {"name": JOB, "done": False}, ProviderInternalError, "metadata.state"),
    ("batch.status", "/v1beta/batches/b1", {"name": JOB, "metadata": {"model": MODEL}}, ProviderInternalError,
     "metadata.state"),
    ("batch.status", "/v1beta/batches/b1", {"metadata": {"state": "BATCH_STATE_RUNNING"}}, ProviderInternalError,
     "name"),
    ("batch.list", "/v1beta/batches", {"operations": [{"metadata": {"state": "BATCH_STATE_RUNNING"}}]},
     ProviderInternalError, "operations.name"),
    ("batch.list", "/v1beta/batches", {"operations": [{"name": JOB, "metadata": {}}]}, ProviderInternalError,
     "operations.metadata.state"),
    # a status's details are objects
    ("batch.retrieve", "/v1beta/batches/b1",
     batch_operation(JOB, "BATCH_STATE_FAILED", error={"code": 13, "message": "m", "details": ["abc"]}),
     ProviderInternalError, "error.details"),
    ("batch.retrieve", "/v1beta/batches/b1",
     batch_operation(JOB, "BATCH_STATE_SUCCEEDED", [{"error": {"code": 3, "details": [5]}}]),
     ProviderInternalError, "metadata.output.inlinedResponses.inlinedResponses.error.details"),
    ("file.retrieve", "/v1beta/files/f1", {**GOOD_FILE, "state": "FAILED", "error": {"message": "m", "details": [5]}},
     FileOperationError, "error.details"),
])
async def test_a_member_of_another_type_or_a_missing_name_is_refused_naming_it(fake_server, op, path, body, error,
                                                                             member):
    fake_server.route("GET", path, json=body)
    namespace, method = op.split(".")
    call = getattr(getattr(invoker(fake_server), namespace), method)
    args = () if method == "list" else ("f1",) if namespace == "file" else (JOB,)
    with pytest.raises(error, match=f"`{member}`"):
        await call(*args)


async def test_a_created_job_without_a_name_is_refused_naming_it(fake_server):
    # never "" as the new job's id
    fake_server.route("POST", f"/v1beta/models/{MODEL}:batchGenerateContent",
                      json={"metadata": {"state": "BATCH_STATE_PENDING"}})
    with pytest.raises(ProviderInternalError, match="`name`"):
        await invoker(fake_server).batch.create({"a": "hi"})
