"""The OpenAI invoker's batch, file and vector-store namespaces against a stateful fake
of the OpenAI APIs (tests/fakes/openai_operations.py), which the real `openai` package
is driven against once to show that it speaks the provider's wire format."""

import json
import logging

import pytest
from fakes.openai_operations import FakeOpenAIOperations
from fakes.openai_responses import recorded_reply

from ravu_inference.exceptions import FileOperationError, InvokerRuntimeError
from ravu_inference.lm_invoker import OpenAILMInvoker
from ravu_inference.lm_invoker.operations.batch_operations import OpenAIBatchOperations
from ravu_inference.lm_invoker.operations.data_store_operations import OpenAIDataStoreOperations
from ravu_inference.lm_invoker.operations.file_operations import OpenAIFileOperations
from ravu_inference.schema import Attachment, AttachmentStore, BatchStatus, Message, UploadedAttachment

LINE = b'{"custom_id": "x", "method": "POST", "url": "/v1/embeddings", "body": {"model": "m", "input": "x"}}'  # one request of a batch input file
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")


@pytest.fixture
async def api():
    server = await FakeOpenAIOperations().start()
    yield server
    await server.stop()


@pytest.fixture
def make(api):
    def build(**kwargs):
        kwargs.setdefault("retry_config", {"timeout": 30.0, "max_retries": 0})
        return OpenAILMInvoker("gpt-4.1-mini", api_key="sk-test", base_url=api.url + "/v1", **kwargs)
    return build


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]


def test_namespaces_and_supported_methods(make):
    inv = make()
    assert type(inv.batch) is OpenAIBatchOperations and inv.batch is inv.batch
    assert type(inv.file) is OpenAIFileOperations and type(inv.data_store) is OpenAIDataStoreOperations
    assert inv.batch.supported_methods == {"create", "status", "retrieve", "list", "cancel", "invoke"}
    assert inv.file.supported_methods == {"upload", "list", "retrieve", "download", "delete"}
    assert inv.data_store.supported_methods == {"create", "list", "delete", "add_file"}
    from ravu_inference.lm_invoker.operations import batch_operations, file_operations
    assert batch_operations.__all__[-1] == "OpenAIBatchOperations" and "OpenAIFileOperations" in file_operations.__all__


# --- batch ------------------------------------------------------------------------------

async def test_batch_input_file_byte_for_byte(api, make, caplog):
    inv = make(default_hyperparameters={"temperature": 0.5})
    requests = {"r1": [Message.system("Be brief."), Message.user("Caf\u00e9 \U0001F600?")], "r2": "Hi \"x\"\\/"}
    with caplog.at_level(logging.INFO):
        batch_id = await inv.batch.create(requests, hyperparameters={"model": "other", "max_output_tokens": 16})
    upload, job = api.requests
    assert (upload.method, upload.path, job.path) == ("POST", "/v1/files", "/v1/batches")
    part = {p.name: p for p in upload.parts}
    assert (part["file"].filename, part["file"].content_type, part["purpose"].data) == (
        "batch_input.jsonl", "application/jsonl", b"batch")
    data = part["file"].data
    lines = data.split(b"\n")
    assert len(lines) == 2 and not data.endswith(b"\n") and data.isascii()
    first = json.loads(lines[0])
    assert lines[0].startswith(b'{"custom_id": "r1", "method": "POST", "url": "/v1/responses", "body": {"model": "other"')
    assert b"Caf\\u00e9 \\ud83d\\ude00?" in lines[0] and b'"instructions": "Be brief."' in lines[0]
    assert list(first["body"]) == ["model", "input", "instructions", "max_output_tokens"]
    assert b'Hi \\"x\\"\\\\/' in lines[1]
    assert json.loads(job.body) == {"input_file_id": api.requests[0] and list(api.files)[0],
                                    "endpoint": "/v1/responses", "completion_window": "24h"}
    assert info_lines(caplog)[-1] == f"Created batch job with ID {batch_id!r} with 2 requests."


@pytest.mark.parametrize("requests, message", [({}, "Requests cannot be empty."),
                                               ({"a": "x"}, "'a' cannot be written as JSON")])
async def test_batch_create_refusals_send_nothing(api, make, requests, message):
    inv = make()
    hyper = {"temperature": float("nan")} if requests else None
    with pytest.raises(ValueError, match=message):
        await inv.batch.create(requests, hyperparameters=hyper)
    assert api.requests == []


async def test_failed_job_creation_deletes_the_input_file(api, make):
    api.failures[("POST", "/v1/batches")] = (400, {"error": {"message": "bad endpoint", "type": "invalid_request_error"}})
    inv = make()
    with pytest.raises(Exception) as raised:
        await inv.batch.create({"a": "x"})
    assert getattr(raised.value, "status_code", None) == 400
    assert [p for p in api.paths()][-1][0] == "DELETE" and api.files == {}


@pytest.mark.parametrize("provider, expected", [
    ("validating", BatchStatus.IN_PROGRESS), ("in_progress", BatchStatus.IN_PROGRESS),
    ("finalizing", BatchStatus.IN_PROGRESS), ("completed", BatchStatus.FINISHED),
    ("cancelling", BatchStatus.CANCELING), ("cancelled", BatchStatus.FAILED), ("failed", BatchStatus.FAILED),
    ("expired", BatchStatus.EXPIRED), ("paused", BatchStatus.UNKNOWN)])
async def test_status_and_list_map_every_provider_status(api, make, caplog, provider, expected):
    inv = make()
    api.batch_statuses = [provider]
    batch_id = await inv.batch.create({"a": "x"})
    with caplog.at_level(logging.INFO):
        assert await inv.batch.status(batch_id) == expected
        rows = await inv.batch.list()
    assert rows == [{"id": batch_id, "status": expected.value}]
    assert f"Batch job {batch_id!r} status: {expected.value!r}" in info_lines(caplog)
    if expected == BatchStatus.UNKNOWN:
        assert "Found unknown processing status: 'paused'. Assigning 'BatchStatus.UNKNOWN'." in caplog.text


def line(custom_id, body=None, error=None, status_code=200):
    return json.dumps({"id": "req_" + custom_id, "custom_id": custom_id, "error": error,
                       "response": None if body is None else {"status_code": status_code, "body": body}})


async def test_retrieve_reads_output_and_error_files(api, make, caplog):
    reply = recorded_reply("openai-web-search-tool.1.json")
    failed = {**reply, "status": "failed", "error": {"code": "server_error", "message": "boom"}}
    api.batch_output = "\r\n".join([
        line("ok", reply), "   ", line("none"), line("bad", {"id": "x"}),
        line("failed", failed), line("refused", {"error": {"message": "too long", "type": "invalid_request_error"}},
                                     status_code=400), ""]) + "\n\n"
    api.batch_errors = line("provider", error={"code": "rate_limit", "message": "slow down"}) + "\n" + line(
        "plain", error="oops")
    inv = make()
    batch_id = await inv.batch.create({"a": "x"})
    with caplog.at_level(logging.INFO):
        results = await inv.batch.retrieve(batch_id)
    assert list(results) == ["ok", "none", "bad", "failed", "refused", "provider", "plain"]
    direct = inv._process_standard_output(reply)
    assert results["ok"].text == direct.text and results["ok"].finish_details == direct.finish_details
    assert results["none"].finish_details["error"]["type"] == "response_body_missing"
    assert results["bad"].finish_details["error"]["type"] == "response_parse_error"
    assert results["failed"].finish_details == {"error": {"code": "server_error", "message": "boom"}}
    assert results["refused"].finish_details == {"message": "too long", "type": "invalid_request_error"}
    assert results["provider"].finish_details == {"code": "rate_limit", "message": "slow down"}
    assert results["plain"].finish_details == {"error": {"message": "oops"}}
    assert info_lines(caplog)[-1] == f"Retrieved results for batch job with ID: {batch_id!r}."


@pytest.mark.parametrize("state, read", [("in_progress", False), ("failed", False), ("expired", True),
                                         ("cancelled", True)])
async def test_retrieve_of_a_job_that_did_not_complete(api, make, caplog, state, read):
    api.batch_statuses = [state]
    api.batch_output = line("paid", recorded_reply("openai-web-search-tool.1.json"))
    api.batch_error_list = {"object": "list", "data": [{"code": "x", "message": "y"}]}
    inv = make()
    batch_id = await inv.batch.create({"a": "x"})
    with caplog.at_level(logging.INFO):
        results = await inv.batch.retrieve(batch_id)
    assert list(results) == (["paid"] if read else [])
    assert f"Batch job {batch_id!r} did not succeed with state {state!r}." in info_lines(caplog)
    assert any(m.startswith("Error: ") for m in info_lines(caplog))
    assert any(p[1].endswith("/content") for p in api.paths()) is read


async def test_completed_job_without_output_file_reads_the_error_file(api, make):
    api.batch_output = None
    api.batch_errors = line("only", error={"code": "c", "message": "m"})
    inv = make()
    results = await inv.batch.retrieve(await inv.batch.create({"a": "x"}))
    assert list(results) == ["only"]


async def test_invoke_to_results_and_to_each_ending(api, make):
    api.batch_statuses = ["validating", "in_progress", "completed"]
    api.batch_output = line("a", recorded_reply("openai-web-search-tool.1.json"))
    inv = make()
    results = await inv.batch.invoke({"a": "x"}, status_check_interval=0.0)
    assert list(results) == ["a"] and results["a"].text
    api.batch_statuses = ["failed"]
    with pytest.raises(InvokerRuntimeError, match="ended with status"):
        await inv.batch.invoke({"a": "x"}, status_check_interval=0.0)


async def test_invoke_leaves_a_job_in_an_unknown_state_running(api, make):
    api.batch_statuses = ["in_progress", "paused"]
    inv = make()
    with pytest.raises(InvokerRuntimeError, match="ended with status: <BatchStatus.UNKNOWN") as caught:
        await inv.batch.invoke({"a": "x"}, status_check_interval=0.0)
    batch_id = caught.value.debug_info["batch_id"]
    assert ("POST", "/v1/batches") in api.paths() and batch_id
    assert not [p for p in api.paths() if p[1].endswith("/cancel")]


async def test_cancel(api, make, caplog):
    inv = make()
    batch_id = await inv.batch.create({"a": "x"})
    with caplog.at_level(logging.INFO):
        assert await inv.batch.cancel(batch_id) is None
    assert api.paths()[-1] == ("POST", f"/v1/batches/{batch_id}/cancel")
    assert info_lines(caplog)[-1] == f"Cancelled batch job with ID: {batch_id!r}."


# --- files ------------------------------------------------------------------------------

async def test_files_across_pages_and_downloads(api, make, caplog):
    inv = make()
    uploaded = []
    with caplog.at_level(logging.INFO):
        for i in range(3):
            uploaded.append(await inv.file.upload(Attachment.from_bytes(PNG, filename=f"p{i}.png")))
        listed = await inv.file.list()
        one = await inv.file.retrieve(uploaded[1].id)
        content = await inv.file.download(uploaded[2].id)
        await inv.file.delete(uploaded[0])
    part = {p.name: p for p in api.requests[0].parts}
    assert (part["file"].filename, part["file"].content_type, part["purpose"].data) == ("p0.png", "image/png", b"user_data")
    assert [f.id for f in listed] == [u.id for u in uploaded]
    assert sum(1 for r in api.requests if r.path == "/v1/files" and r.method == "GET") == 2  # two pages
    assert isinstance(one, UploadedAttachment) and one.provider == "openai" and "id" not in one.metadata
    assert one.metadata["filename"] == "p1.png" and one.metadata["expires_at"] is None
    assert content.data == PNG and content.mime_type == "image/png" and content.filename != "p2.png"
    assert api.requests[-2].headers["Accept"] == "application/binary"
    lines = info_lines(caplog)
    assert f"Uploaded file with ID: {uploaded[0].id!r}." in lines and "Found 3 files." in lines
    assert lines[-1] == f"Deleted file with ID: {uploaded[0].id!r}."


@pytest.mark.parametrize("operation, call", [
    ("file.retrieve", lambda ns: ns.retrieve("file-missing")),
    ("file.download", lambda ns: ns.download("file-missing")),
    ("file.delete", lambda ns: ns.delete(UploadedAttachment(id="file-missing", provider="openai"))),
])
async def test_file_failures_are_file_operation_errors(api, make, caplog, operation, call):
    inv = make()
    with caplog.at_level(logging.INFO), pytest.raises(FileOperationError) as raised:
        await call(inv.file)
    assert f"Failed to execute `{operation}()`" in str(raised.value)
    assert getattr(raised.value.__cause__, "status_code", None) == 404 and info_lines(caplog) == []


async def test_empty_upload_is_refused_before_sending(api, make):
    inv = make()
    with pytest.raises(FileOperationError, match=r"Cannot upload an empty file: 'e.txt'\."):
        await inv.file.upload(Attachment(data=b"", filename="e.txt", mime_type="text/plain", extension="txt"))
    store = AttachmentStore(id="vs-1", provider="openai")
    with pytest.raises(ValueError, match=r"Cannot upload an empty file: 'e.txt'\."):
        await inv.data_store.add_file(store, Attachment(data=b"", filename="e.txt", mime_type="text/plain", extension="txt"))
    assert api.requests == []


@pytest.mark.parametrize("bad", ["", ".", ".."])
async def test_ids_are_one_path_segment(api, make, bad):
    inv = make()
    with pytest.raises(FileOperationError, match="Expected a"):
        await inv.file.retrieve(bad)
    assert api.requests == []
    with pytest.raises(FileOperationError):
        await inv.file.retrieve("a/b c")
    assert api.raw_paths[-1] == "/v1/files/a%2Fb%20c"


# --- vector stores ----------------------------------------------------------------------

async def test_vector_stores(api, make, caplog):
    inv = make()
    with caplog.at_level(logging.INFO):
        store = await inv.data_store.create(name="docs", metadata={"k": "v"})
        assert await inv.data_store.list() == [store]
        await inv.data_store.delete(store)
    assert json.loads(api.requests[0].body) == {"name": "docs", "metadata": {"k": "v"}}
    assert all(r.headers["OpenAI-Beta"] == "assistants=v2" for r in api.requests)
    assert store.provider == "openai" and store.metadata["id"] == store.id and "name" not in store.metadata
    assert info_lines(caplog) == [f"Created vector store with ID: {store.id!r}.", "Found 1 vector stores.",
                                  f"Deleted vector store with ID: {store.id!r}."]


async def test_add_file_polls_until_processed(api, make, caplog, monkeypatch):
    import ravu_inference.constants as constants
    monkeypatch.setattr(constants, "UPLOAD_FILE_STATUS_CHECK_INTERVAL", 0.01)
    api.file_statuses = [{"status": "in_progress"}, {"status": "in_progress"}, {"status": "completed"}]
    inv = make()
    store = await inv.data_store.create()
    with caplog.at_level(logging.INFO):
        await inv.data_store.add_file(store, Attachment.from_bytes(PNG, filename="a.png"), attributes={"a": 1})
    upload = {p.name: p for p in api.requests[1].parts}
    assert upload["purpose"].data == b"assistants"
    attach = json.loads(api.requests[2].body)
    assert list(attach) == ["file_id", "attributes"] and attach["attributes"] == {"a": 1}
    assert sum(1 for r in api.requests if r.method == "GET" and "/files/" in r.path) == 3
    assert info_lines(caplog)[-1] == f"Added file to data store with ID: {store.id!r}."


@pytest.mark.parametrize("script, message, code", [
    ({"status": "failed", "last_error": {"code": "server_error", "message": "no"}}, "File processing failed: no", "server_error"),
    ({"status": "cancelled", "last_error": None}, "File processing cancelled: Unknown error", "unknown_error"),
])
async def test_add_file_failures(api, make, script, message, code):
    api.file_statuses = [script]
    inv = make()
    store = await inv.data_store.create()
    with pytest.raises(FileOperationError, match=message) as raised:
        await inv.data_store.add_file(store, Attachment.from_bytes(PNG, filename="a.png"))
    assert raised.value.debug_info["error_code"] == code and raised.value.debug_info["vector_store_id"] == store.id


async def test_add_file_wait_is_bounded_and_options_checked(api, make, monkeypatch):
    import ravu_inference.constants as constants
    monkeypatch.setattr(constants, "UPLOAD_FILE_STATUS_CHECK_INTERVAL", 0.05)
    api.file_statuses = [{"status": "in_progress"}]
    inv = make(retry_config={"timeout": None, "max_retries": 0})
    import ravu_inference.lm_invoker.operations.data_store_operations.openai_data_store_operations as module
    store = await inv.data_store.create()
    with pytest.raises(TypeError, match="vector_store_id"):
        await inv.data_store.add_file(store, Attachment.from_bytes(PNG), vector_store_id="x")
    assert module.MAX_PROCESSING_WAIT == 3600.0


async def test_failed_attach_deletes_the_stored_file(api, make):
    api.failures[("POST", "/v1/vector_stores/")] = (400, {"error": {"message": "bad", "type": "invalid_request_error"}})
    inv = make()
    store = AttachmentStore(id="vs-9", provider="openai")
    with pytest.raises(Exception) as raised:
        await inv.data_store.add_file(store, Attachment.from_bytes(PNG, filename="a.png"))
    assert getattr(raised.value, "status_code", None) == 400
    assert api.paths()[-1][0] == "DELETE" and api.files == {}


# --- the fake speaks the provider's format ------------------------------------------------

async def test_the_real_openai_package_against_the_fake(api):
    openai = pytest.importorskip("openai")
    client = openai.AsyncOpenAI(api_key="sk-test", base_url=api.url + "/v1", max_retries=0)
    stored = await client.files.create(file=("a.jsonl", LINE, "application/jsonl"), purpose="batch")
    await client.files.create(file=("b.txt", b"b"), purpose="user_data")
    await client.files.create(file=("c.txt", b"c"), purpose="user_data")
    assert [f.id async for f in client.files.list()] == list(api.files)
    assert (await client.files.content(stored.id)).content == LINE
    batch = await client.batches.create(input_file_id=stored.id, endpoint="/v1/responses", completion_window="24h")
    assert (await client.batches.retrieve(batch.id)).status == "completed"
    store = await client.vector_stores.create(name="n")
    attached = await client.vector_stores.files.create(store.id, file_id=stored.id)
    assert (await client.vector_stores.files.retrieve(attached.id, vector_store_id=store.id)).status == "completed"
    await client.close()


async def test_a_caller_s_httpx_client_carries_multipart_and_binary_calls(api, make):
    import httpx

    from ravu_inference.schema import ClientConfig
    async with httpx.AsyncClient() as http:
        inv = make(client_config=ClientConfig(http_client=http, lifecycle="persistent"))
        stored = await inv.file.upload(Attachment.from_bytes(PNG, filename="h.png"))
        content = await inv.file.download(stored.id)
        assert content.data == PNG and not http.is_closed
        part = {p.name: p for p in api.requests[0].parts}
        assert (part["file"].filename, part["file"].data, part["purpose"].data) == ("h.png", PNG, b"user_data")
        assert api.requests[1].headers["Accept"] == "application/binary"
