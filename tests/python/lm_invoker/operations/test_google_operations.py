"""Google batch, file and file-search store operations against the local fake Gemini server."""
import logging

import pytest
from fakes.google_genai import MODEL, batch_operation, recorded_reply, route_batches, route_files, route_stores
from ravu_inference.exceptions import FileOperationError
from ravu_inference.lm_invoker import GoogleLMInvoker
from ravu_inference.schema import Attachment, AttachmentStore, Message, UploadedAttachment
from ravu_inference.schema.enums import BatchStatus

JOB = "batches/b1"


class Credentials:
    valid, token, quota_project_id = True, "t", None


def make(server, vertex=False, **kwargs):
    if vertex:
        kwargs["model_kwargs"] = {"vertexai": True, "project": "p", "location": "l", "api_key": None}
        inv = GoogleLMInvoker(MODEL, **kwargs)
        inv.client_params.pop("api_key", None)
        inv.client_params["credentials"] = Credentials()
    else:
        inv = GoogleLMInvoker(MODEL, api_key="g-key", **kwargs)
    inv.client_params["http_options"]["base_url"] = server.url
    return inv


def sent(server, method, path):
    return [r for r in server.requests if r.method == method and r.path == path]


# --- batches -------------------------------------------------------------------------------


async def test_create_sends_the_full_request_per_entry(fake_server, caplog):
    route_batches(fake_server, batch_operation(JOB, "BATCH_STATE_PENDING"))
    inv = make(fake_server)
    requests = {"x": [Message.system("Be brief."), Message.user("hi")], "y": "there"}
    caplog.set_level(logging.INFO)
    name = await inv.batch.create(requests, {"temperature": 0.5, "display_name": "nightly",
                                             "webhook_config": {"uris": ["https://h.example/hook"]}})
    assert name == JOB
    body = sent(fake_server, "POST", f"/v1beta/models/{MODEL}:batchGenerateContent")[0].json()["batch"]
    assert body["displayName"] == "nightly"
    assert body["webhookConfig"] == {"uris": ["https://h.example/hook"]}
    entries = [e["request"] for e in body["inputConfig"]["requests"]["requests"]]
    assert len(entries) == 2
    assert entries[0]["systemInstruction"]["parts"][0]["text"] == "Be brief."
    assert entries[0]["contents"] == [{"role": "user", "parts": [{"text": "hi"}]}]
    assert entries[1]["contents"][0]["parts"][0]["text"] == "there"
    for e in entries:
        assert e["generationConfig"]["temperature"] == 0.5
        assert "displayName" not in e.get("generationConfig", {})
    assert "Created batch job with ID 'batches/b1' with 2 requests." in caplog.text


@pytest.mark.parametrize("vertex, requests, error, message", [
    (False, {}, ValueError, "Requests cannot be empty."),
    (True, {"a": "hi"}, ValueError, "not supported in Vertex AI"),
])
async def test_create_refusals_send_nothing(fake_server, vertex, requests, error, message):
    inv = make(fake_server, vertex=vertex)
    with pytest.raises(error, match=message):
        await inv.batch.create(requests)
    assert fake_server.requests == []


@pytest.mark.parametrize("state, expected", [
    ("BATCH_STATE_RUNNING", BatchStatus.IN_PROGRESS), ("JOB_STATE_PENDING", BatchStatus.IN_PROGRESS),
    ("BATCH_STATE_SUCCEEDED", BatchStatus.FINISHED), ("BATCH_STATE_CANCELLED", BatchStatus.FAILED),
    ("BATCH_STATE_EXPIRED", BatchStatus.EXPIRED), ("RUNNING", BatchStatus.UNKNOWN),
])
async def test_status_both_spellings(fake_server, state, expected, caplog):
    route_batches(fake_server, batch_operation(JOB, state))
    assert await make(fake_server).batch.status(JOB) == expected
    if expected == BatchStatus.UNKNOWN:
        assert "Found unknown processing status: 'RUNNING'" in caplog.text


async def test_list_walks_every_page_and_cancel(fake_server):
    pages = [[batch_operation("batches/a", "BATCH_STATE_RUNNING")],
             [batch_operation("batches/b", "BATCH_STATE_SUCCEEDED")]]
    route_batches(fake_server, batch_operation(JOB, "BATCH_STATE_RUNNING"), pages)
    inv = make(fake_server)
    assert await inv.batch.list() == [{"id": "batches/a", "status": "in_progress"},
                                      {"id": "batches/b", "status": "finished"}]
    assert [r.query.get("pageToken") for r in sent(fake_server, "GET", "/v1beta/batches")] == [None, "1"]
    assert await inv.batch.cancel(JOB) is None
    assert sent(fake_server, "POST", "/v1beta/batches/b1:cancel")


def succeeded(*responses):
    return batch_operation(JOB, "BATCH_STATE_SUCCEEDED", list(responses))


async def test_retrieve_gives_the_direct_call_output(fake_server, caplog):
    recorded = recorded_reply("google-text.json")
    error = {"code": 400, "message": "bad request"}
    route_batches(fake_server, succeeded({"response": recorded}, {"error": error}, {"metadata": {"k": "v"}}))
    caplog.set_level(logging.INFO)
    results = await make(fake_server).batch.retrieve(JOB)
    assert list(results) == ["1", "2", "3"]
    assert results["1"].text and results["1"].finish_details
    assert results["2"].outputs == [] and results["2"].finish_details == {"code": 400, "message": "bad request",
                                                                          "details": None}
    assert results["3"].finish_details["error"]["type"] == "response_missing"
    assert "neither a response nor an error" in caplog.text


@pytest.mark.parametrize("ids, keys, error", [
    (["a", "b"], ["a", "b"], None),
    ([], ["1", "2"], None),
    (["a"], None, "must match the number of responses"),
    (["a", "a"], None, "repeats the id 'a'"),
])
async def test_retrieve_custom_ids(fake_server, ids, keys, error):
    recorded = recorded_reply("google-text.json")
    route_batches(fake_server, succeeded({"response": recorded}, {"response": recorded}))
    inv = make(fake_server)
    if error:
        with pytest.raises(ValueError, match=error):
            await inv.batch.retrieve(JOB, custom_request_ids=ids)
    else:
        assert list(await inv.batch.retrieve(JOB, custom_request_ids=ids)) == keys


@pytest.mark.parametrize("job, lines", [
    (batch_operation(JOB, "BATCH_STATE_RUNNING"), ["did not succeed with state 'JOB_STATE_RUNNING'"]),
    (batch_operation(JOB, "BATCH_STATE_FAILED", error={"code": 13, "message": "boom"}), ["Error: JobError("]),
    (batch_operation(JOB, "BATCH_STATE_SUCCEEDED", []), ["No results found."]),
])
async def test_retrieve_without_results(fake_server, caplog, job, lines):
    route_batches(fake_server, job)
    caplog.set_level(logging.INFO)
    assert await make(fake_server).batch.retrieve(JOB) == {}
    for line in lines:
        assert line in caplog.text


async def test_invoke_polls_then_retrieves(fake_server):
    recorded = recorded_reply("google-text.json")
    route_batches(fake_server, succeeded({"response": recorded}))
    results = await make(fake_server).batch.invoke({"q": "hi"}, status_check_interval=0.0)
    assert list(results) == ["1"]


async def test_batch_errors_pass_unchanged(fake_server):
    fake_server.route("GET", "/v1beta/batches/b1", status=404,
                      json={"error": {"code": 404, "message": "no such batch", "status": "NOT_FOUND"}})
    with pytest.raises(Exception) as caught:
        await make(fake_server).batch.status(JOB)
    assert not isinstance(caught.value, FileOperationError)


# --- files ---------------------------------------------------------------------------------


async def test_file_list_first_page_and_retrieve(fake_server, caplog):
    fake_server.route("GET", "/v1beta/files", json={
        "files": [{"name": "files/a", "uri": "u-a", "state": "ACTIVE", "mimeType": "text/plain"},
                  {"name": "files/b", "uri": "u-b", "state": "PROCESSING"}],
        "nextPageToken": "next"})
    route_files(fake_server)
    caplog.set_level(logging.INFO)
    inv = make(fake_server)
    files = await inv.file.list()
    assert [(f.id, f.url, f.provider) for f in files] == [("files/a", "u-a", "google"), ("files/b", "u-b", "google")]
    assert files[0].metadata["mime_type"] == "text/plain" and "name" not in files[0].metadata
    assert "display_name" in files[0].metadata
    assert len(sent(fake_server, "GET", "/v1beta/files")) == 1
    assert "Found 2 files." in caplog.text
    got = await inv.file.retrieve("files/f1")
    assert isinstance(got, UploadedAttachment) and got.id == "files/f1"
    assert "Retrieved file with ID: 'files/f1'." in caplog.text


async def test_file_retrieve_failure_is_wrapped(fake_server):
    with pytest.raises(FileOperationError, match=r"file\.retrieve") as caught:
        await make(fake_server).file.retrieve("files/none")
    assert caught.value.__cause__ is not None


@pytest.mark.parametrize("op, args", [("list", ()), ("retrieve", ("files/a",)), ("delete", (None,)),
                                      ("upload", (None,))])
async def test_file_vertex_refusals_send_nothing(fake_server, op, args):
    inv = make(fake_server, vertex=True)
    assert inv.file.supported_methods == frozenset()
    if args == (None,):
        args = (UploadedAttachment(id="files/a", provider="google") if op == "delete"
                else Attachment.from_bytes(b"hello", filename="a.txt"),)
    with pytest.raises(FileOperationError, match="not supported with Google Vertex AI authentication"):
        await getattr(inv.file, op)(*args)
    assert fake_server.requests == []


async def test_file_upload_refuses_an_empty_file(fake_server):
    with pytest.raises(FileOperationError, match="Cannot upload an empty file: 'e.txt'."):
        await make(fake_server).file.upload(Attachment(data=b"", filename="e.txt", mime_type="text/plain", extension="txt"))
    assert fake_server.requests == []


# --- file-search stores --------------------------------------------------------------------


async def test_store_create_list_delete(fake_server, caplog):
    route_stores(fake_server, stores=[{"name": "fileSearchStores/s1"}, {"name": "fileSearchStores/s2"}])
    caplog.set_level(logging.INFO)
    inv = make(fake_server)
    store = await inv.data_store.create(display_name="docs")
    assert isinstance(store, AttachmentStore) and store.id == "fileSearchStores/s1" and store.provider == "google"
    assert "name" not in store.metadata and store.metadata["display_name"] == "docs"
    assert "size_bytes" in store.metadata
    assert sent(fake_server, "POST", "/v1beta/fileSearchStores")[0].json() == {"displayName": "docs"}
    assert [s.id for s in await inv.data_store.list()] == ["fileSearchStores/s1", "fileSearchStores/s2"]
    await inv.data_store.delete(store)
    assert sent(fake_server, "DELETE", "/v1beta/fileSearchStores/s1")[0].query.get("force") == "true"
    for line in ("Created data store with ID: 'fileSearchStores/s1'.", "Found 2 data stores.",
                 "Deleted data store with ID: 'fileSearchStores/s1'."):
        assert line in caplog.text


STORE = AttachmentStore(id="fileSearchStores/s1", provider="google")
FILE = Attachment(data=b"hello world", filename="a.txt", mime_type="text/plain", extension="txt")


@pytest.mark.parametrize("done_after, reads", [(0, 0), (2, 2)])
async def test_add_file_waits_until_done(fake_server, caplog, done_after, reads):
    seen = route_stores(fake_server, done_after=done_after)
    caplog.set_level(logging.INFO)
    await make(fake_server).data_store.add_file(STORE, FILE, display_name="A")
    assert seen["reads"] == reads
    start = seen["start"]
    assert start.json() == {"mimeType": "text/plain", "displayName": "A"}
    assert start.headers["X-Goog-Upload-Header-Content-Type"] == "text/plain"
    assert seen["chunks"][0].body == b"hello world"
    assert "Added file to data store with ID: 'fileSearchStores/s1'." in caplog.text


async def test_add_file_finished_with_an_error(fake_server, caplog):
    route_stores(fake_server, error={"code": 3, "message": "unsupported document"})
    caplog.set_level(logging.INFO)
    with pytest.raises(FileOperationError, match="unsupported document") as caught:
        await make(fake_server).data_store.add_file(STORE, FILE)
    assert caught.value.debug_info["error_code"] == 3
    assert "Added file" not in caplog.text


async def test_add_file_wait_is_bounded(fake_server):
    route_stores(fake_server, done_after=10**6)
    inv = make(fake_server, retry_config={"timeout": 1.5, "max_retries": 0})
    with pytest.raises(FileOperationError) as caught:
        await inv.data_store.add_file(STORE, FILE)
    error = caught.value
    assert error.class_name == type(inv).__name__
    assert error.message == ("[GoogleLMInvoker] Timed out waiting for file 'a.txt' to be added to data store "
                             "with ID 'fileSearchStores/s1'; the provider may still be ingesting it.")
    assert error.debug_info["timeout"] == 1.5 and error.debug_info["operation"]


@pytest.mark.parametrize("file, kwargs, error", [
    (Attachment(data=b"", filename="e.txt", mime_type="text/plain", extension="txt"), {}, ValueError),
    (FILE, {"mime_type": "text/csv"}, TypeError),
])
async def test_add_file_refusals_send_nothing(fake_server, file, kwargs, error):
    route_stores(fake_server)
    with pytest.raises(error):
        await make(fake_server).data_store.add_file(STORE, file, **kwargs)
    assert fake_server.requests == []


async def test_upload_url_on_another_origin_is_never_contacted(fake_server):
    route_stores(fake_server, upload_origin="http://127.0.0.1:9")
    with pytest.raises(ValueError, match="not on the client's service"):
        await make(fake_server).data_store.add_file(STORE, FILE)
    assert [r.path for r in fake_server.requests] == ["/upload/v1beta/fileSearchStores/s1:uploadToFileSearchStore"]


async def test_vertex_batch_jobs_use_batch_prediction_jobs(fake_server):
    path = "/v1beta1/projects/p/locations/l/batchPredictionJobs"
    fake_server.route("GET", f"{path}/7", json={"name": "projects/p/locations/l/batchPredictionJobs/7",
                                                "state": "JOB_STATE_RUNNING"})
    fake_server.route("GET", path, json={"batchPredictionJobs": [
        {"name": "projects/p/locations/l/batchPredictionJobs/7", "state": "JOB_STATE_SUCCEEDED"}]})
    inv = make(fake_server, vertex=True)
    assert await inv.batch.status("7") == BatchStatus.IN_PROGRESS
    assert await inv.batch.list() == [{"id": "projects/p/locations/l/batchPredictionJobs/7", "status": "finished"}]


async def test_the_fake_routes_read_as_google_genai_reads_them(fake_server):
    genai = pytest.importorskip("google.genai")
    recorded = recorded_reply("google-text.json")
    route_batches(fake_server, succeeded({"response": recorded}, {"error": {"code": 3, "message": "x"}}),
                  [[batch_operation("batches/a", "BATCH_STATE_RUNNING")]])
    route_stores(fake_server, stores=[{"name": "fileSearchStores/s1"}])
    client = genai.Client(api_key="g-key", http_options={"base_url": fake_server.url})
    job = await client.aio.batches.get(name=JOB)
    assert job.state.name == "JOB_STATE_SUCCEEDED"
    assert [r.response is not None for r in job.dest.inlined_responses] == [True, False]
    assert job.dest.inlined_responses[1].error.message == "x"
    assert [j.name async for j in await client.aio.batches.list()] == ["batches/a"]
    assert [s.name for s in await client.aio.file_search_stores.list()] == ["fileSearchStores/s1"]


async def test_operations_reach_the_base_url_of_the_environment(fake_server, monkeypatch):
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", fake_server.url)
    route_batches(fake_server, batch_operation(JOB, "BATCH_STATE_RUNNING"))
    route_stores(fake_server)
    inv = GoogleLMInvoker(MODEL, api_key="g-key")
    assert await inv.batch.status(JOB) == BatchStatus.IN_PROGRESS
    assert await inv.data_store.list() == []
