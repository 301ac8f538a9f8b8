"""The OpenAI and Anthropic operations read their replies by the providers' published types:
replies generated from the SDKs' own models (tests/fakes/reply_types.py), served on
127.0.0.1, and our records compared with what the SDK makes of the same bytes. A results
file is read whole or refused, a number beyond 64 bits costs no line, a body the SDK's
`Response` refuses is that request's parse error, a listing page that is no object is the
operation's error, a repeated cursor ends the walk, a null batch state is UNKNOWN, and a
reply changed one member at a time (deleted, of another type, of another shape, no JSON) is
refused by name, with no request made from the wrong value."""

import json
import logging

import anthropic._models
import openai._models
import pydantic
import pytest
from anthropic.types.beta import BetaFileMetadata, BetaMessage, BetaSkill
from anthropic.types.beta.messages import BetaMessageBatchIndividualResponse
from fakes.anthropic import recorded_reply as anthropic_reply
from fakes.openai_responses import recorded_reply as openai_reply
from fakes.reply_types import OMIT, Models
from openai.types import Batch, FileObject, VectorStore
from openai.types.vector_stores import VectorStoreFile
from openai.types.responses import Response

from ravu_inference.exceptions import ProviderInternalError, FileOperationError, SkillOperationError
from ravu_inference.lm_invoker import AnthropicLMInvoker, OpenAILMInvoker
from ravu_inference.schema import Attachment, AttachmentStore, BatchStatus

RETRY = {"timeout": 30.0, "max_retries": 0}
WIDE = 10**25  # json.loads and the SDKs read it; a 64-bit integer cannot hold it
BATCH = "batch-1"
OUT = "file-out"
SKILL = "skill_1"
NOT_AN_OBJECT = "where an object belongs"


@pytest.fixture(autouse=True)
def no_env(monkeypatch):
    for var in ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY",
                "OPENAI_BASE_URL"):
        monkeypatch.delenv(var, raising=False)


def openai_invoker(url):
    return OpenAILMInvoker("gpt-4.1-mini", api_key="sk-test", base_url=url + "/v1", retry_config=RETRY)


def anthropic_invoker(url):
    return AnthropicLMInvoker("claude-test", api_key="sk-ant", model_kwargs={"base_url": url}, retry_config=RETRY)


def sdk(package, cls, body: bytes):
    """What the SDK makes of a reply's bytes (its own reading: no validation, types applied)."""
    return package._models.construct_type(type_=cls, value=json.loads(body))


def page(items, **more):
    return {"data": items, "has_more": False, "first_id": items[0]["id"] if items else None,
            "last_id": items[-1]["id"] if items else None, **more}


# --- records -------------------------------------------------------------------------------

def openai_files(seed):
    gen = Models(seed)
    return [gen.model(FileObject, id=f"file-{i}") for i in range(4)]


def vector_stores(seed):
    gen = Models(seed)
    return [gen.model(VectorStore, id=f"vs_{i}") for i in range(4)]


def anthropic_files(seed):
    gen = Models(seed)
    return [gen.model(BetaFileMetadata, id=f"file_{i}", mime_type="text/plain") for i in range(4)]


def without(dump, *keys):
    return {k: v for k, v in dump.items() if k not in keys}


@pytest.mark.parametrize("seed", [1, 2])
async def test_records_are_the_sdk_dump_of_the_same_bytes(fake_server, seed):
    files, stores, metas = openai_files(seed), vector_stores(seed), anthropic_files(seed)
    fake_server.route("GET", "/v1/files", json=page(files))
    fake_server.route("GET", "/v1/files/file-0", json=files[0])
    fake_server.route("POST", "/v1/files", json=files[1])
    fake_server.route("GET", "/v1/vector_stores", json=page(stores))
    fake_server.route("POST", "/v1/vector_stores", json=stores[1])
    oa = openai_invoker(fake_server.url)
    attachment = Attachment(data=b"hello", filename="a.txt", mime_type="text/plain", extension="txt")
    listed = await oa.file.list()
    assert [f.metadata for f in listed] == [
        without(sdk(openai, FileObject, json.dumps(f).encode()).model_dump(), "id") for f in files]
    for got, body in [(await oa.file.retrieve("file-0"), files[0]), (await oa.file.upload(attachment), files[1])]:
        assert got.metadata == without(sdk(openai, FileObject, json.dumps(body).encode()).model_dump(), "id")
    expected = [without(sdk(openai, VectorStore, json.dumps(s).encode()).model_dump(), "name") for s in stores]
    assert [s.metadata for s in await oa.data_store.list()] == expected
    assert (await oa.data_store.create(name="n")).metadata == expected[1]

    fake_server.reset()
    fake_server.route("GET", "/v1/files", json=page(metas))
    fake_server.route("GET", "/v1/files/file_0", json=metas[0])
    fake_server.route("POST", "/v1/files", json=metas[1])
    an = anthropic_invoker(fake_server.url)
    wanted = [without(sdk(anthropic, BetaFileMetadata, json.dumps(m).encode()).model_dump(), "id", "mime_type")
              for m in metas]
    assert [f.metadata for f in await an.file.list()] == wanted
    assert (await an.file.retrieve("file_0")).metadata == wanted[0]
    assert (await an.file.upload(attachment)).metadata == wanted[1]


# --- results files --------------------------------------------------------------------------

def openai_batch(status="completed"):
    return Models(7).model(Batch, id=BATCH, status=status, output_file_id=OUT, error_file_id=OMIT)


def openai_body():
    """A recorded Responses reply, as the SDK's `Response` reads it (its usage as this SDK has it)."""
    body = openai_reply("openai-web-search-tool.1.json")
    usage = body["usage"]
    details = {"cache_write_tokens": 0, **usage["input_tokens_details"]}
    return Response.model_validate({**body, "usage": {**usage, "input_tokens_details": details}}).model_dump(
        mode="json", exclude_unset=True)


def openai_line(custom_id, body):
    return json.dumps({"id": "r-" + custom_id, "custom_id": custom_id, "error": None,
                       "response": {"status_code": 200, "request_id": "q", "body": body}})


def anthropic_line(custom_id, result):
    return json.dumps({"custom_id": custom_id, "result": result})


def anthropic_message(**changes):
    message = BetaMessage.model_validate(anthropic_reply("anthropic-text.json")).model_dump(mode="json",
                                                                                            exclude_unset=True)
    return {**message, **changes}


def serve_openai_results(server, text):
    server.route("GET", f"/v1/batches/{BATCH}", json=openai_batch())
    server.route("GET", f"/v1/files/{OUT}/content", body=text, headers={"Content-Type": "application/jsonl"})
    return openai_invoker(server.url)


def serve_anthropic_results(server, text):
    server.route("GET", f"/v1/messages/batches/{BATCH}", json={
        "id": BATCH, "type": "message_batch", "processing_status": "ended",
        "results_url": f"{server.url}/v1/messages/batches/{BATCH}/results"})
    server.route("GET", f"/v1/messages/batches/{BATCH}/results", body=text,
                 headers={"Content-Type": "application/binary"})
    return anthropic_invoker(server.url)


SERVE = {"openai": serve_openai_results, "anthropic": serve_anthropic_results}
GOOD = {"openai": lambda: openai_line("a", openai_body()),
        "anthropic": lambda: anthropic_line("a", {"type": "succeeded", "message": anthropic_message()})}

# name: (the second line of the file, with or without a final line feed; what the refusal says)
FAULTS = {
    "not-json": ("not json\n", None),
    "truncated-last-line": ('{"custom_id": "b", "result": {"type": "succ', "The reply ended inside its last line"),
    "a-list": ("[1, 2]\n", "Line 2 of the results of batch job 'batch-1' is a list, " + NOT_AN_OBJECT),
    "a-number": ("5\n", "is a number, " + NOT_AN_OBJECT),
    "null": ("null\n", "is null, " + NOT_AN_OBJECT),
}


@pytest.mark.parametrize("api, fault", [(api, fault) for api in SERVE for fault in FAULTS])
async def test_a_results_file_is_read_whole_or_refused(fake_server, caplog, api, fault):
    line, said = FAULTS[fault]
    inv = SERVE[api](fake_server, GOOD[api]() + "\n" + line)
    with caplog.at_level(logging.WARNING), pytest.raises(Exception) as caught:
        await inv.batch.retrieve(BATCH)
    if said is None:
        assert isinstance(caught.value, json.JSONDecodeError)
    else:  # a file cut inside its last line is the provider's fault, as a line of another shape
        assert isinstance(caught.value, ProviderInternalError), repr(caught.value)
        assert said in str(caught.value)
    assert not any("Skipped line" in r.getMessage() for r in caplog.records)


async def test_a_number_beyond_64_bits_costs_no_line(fake_server):
    error = {"type": "error", "error": {"type": "overloaded_error", "message": "busy", "retry_in": WIDE}}
    lines = [anthropic_line("wide", {"type": "succeeded", "message": anthropic_message(
                 usage={"input_tokens": WIDE, "output_tokens": 3})}),
             anthropic_line("err", {"type": "errored", "error": error}),
             anthropic_line("plain-err", {"type": "errored", "error": {**error, "error": {
                 "type": "api_error", "message": "x"}}}),
             GOOD["anthropic"]()]
    inv = serve_anthropic_results(fake_server, "\n".join(lines) + "\n")
    results = await inv.batch.retrieve(BATCH)
    read = [sdk(anthropic, BetaMessageBatchIndividualResponse, line.encode()) for line in lines]
    assert read[0].result.message.usage.input_tokens == WIDE  # the SDK reads the line
    assert list(results) == [r.custom_id for r in read]
    for i in (1, 2):  # as `error.model_dump()` gives them: request_id None included
        assert results[read[i].custom_id].finish_details == read[i].result.error.model_dump()
    assert results["wide"].finish_details["error"]["type"] == "response_parse_error"
    assert results["a"].text

    fake_server.reset()
    wide = {**openai_body(), "created_at": 10**30}
    lines = [openai_line("wide", wide), GOOD["openai"]()]
    Response.model_validate(wide)  # the SDK reads the body
    inv = serve_openai_results(fake_server, "\n".join(lines))
    results = await inv.batch.retrieve(BATCH)
    assert list(results) == ["wide", "a"] and results["a"].text
    assert results["wide"].finish_details["error"]["type"] == "response_parse_error"


def message_item(**changes):
    body = openai_body()
    output = [dict(item) for item in body["output"]]
    at = next(i for i, item in enumerate(output) if item["type"] == "message")
    output[at] = {**output[at], **changes}
    return {**body, "output": output}


def text_part(text):
    return [{"type": "output_text", "text": text, "annotations": []}]


REFUSED_BODIES = {
    "content-null": message_item(content=None),
    "content-a-text": message_item(content="hello"),
    "output-text-a-number": message_item(content=text_part(5)),
    "part-a-text": message_item(content=["hello"]),
    "type-a-lone-surrogate": message_item(type="message\ud800"),
}


async def test_a_body_the_sdk_refuses_is_a_parse_error(fake_server, caplog):
    for body in REFUSED_BODIES.values():
        with pytest.raises(pydantic.ValidationError):
            Response.model_validate(body)
    lines = [openai_line(name, body) for name, body in REFUSED_BODIES.items()] + [GOOD["openai"]()]
    inv = serve_openai_results(fake_server, "\n".join(lines))
    with caplog.at_level(logging.WARNING):
        results = await inv.batch.retrieve(BATCH)
    assert list(results) == [*REFUSED_BODIES, "a"]
    for name in REFUSED_BODIES:
        assert results[name].finish_details == {"error": {
            "type": "response_parse_error",
            "message": f"Failed to parse the OpenAI batch response body for custom ID {name!r}."}}, name
    assert results["a"].text == Response.model_validate(openai_body()).output_text


# --- listings --------------------------------------------------------------------------------

SKILL_RECORD = {**Models(3).model(BetaSkill, id=SKILL, source="custom"), "latest_version": "1"}

# name: (invoker, route of the listing, the operation, the error it raises)
LISTINGS = {
    "openai-file.list": (openai_invoker, "/v1/files", lambda inv: inv.file.list(), FileOperationError),
    "openai-batch.list": (openai_invoker, "/v1/batches", lambda inv: inv.batch.list(), Exception),
    "anthropic-file.list": (anthropic_invoker, "/v1/files", lambda inv: inv.file.list(), FileOperationError),
    "anthropic-batch.list": (anthropic_invoker, "/v1/messages/batches", lambda inv: inv.batch.list(), Exception),
    "anthropic-skill.list": (anthropic_invoker, "/v1/skills", lambda inv: inv.skill.list(), SkillOperationError),
    "anthropic-version.list": (anthropic_invoker, f"/v1/skills/{SKILL}/versions",
                               lambda inv: inv.skill.version.list(SKILL), SkillOperationError),
}


@pytest.mark.parametrize("reply", [[1], None, "page"], ids=["a-list", "null", "a-text"])
@pytest.mark.parametrize("listing", LISTINGS)
async def test_a_listing_page_that_is_no_object_is_the_operations_error(fake_server, listing, reply):
    make, path, operation, error = LISTINGS[listing]
    fake_server.route("GET", path, body=json.dumps(reply), headers={"Content-Type": "application/json"})
    fake_server.route("GET", f"/v1/skills/{SKILL}", json=SKILL_RECORD)
    with pytest.raises(error) as caught:
        await operation(make(fake_server.url))
    assert NOT_AN_OBJECT in str(caught.value)


def repeating(prefix, record):
    gen = Models(5)
    items = [gen.model(record, id=f"{prefix}{i}") for i in range(2)]
    return {"data": items, "has_more": True, "first_id": items[0]["id"], "last_id": items[1]["id"]}


# name: (invoker, route, the page it always answers, the operation)
CURSORS = {
    "openai-files": (openai_invoker, "/v1/files", repeating("file-", FileObject), lambda inv: inv.file.list()),
    "anthropic-files": (anthropic_invoker, "/v1/files", repeating("file_", BetaFileMetadata),
                        lambda inv: inv.file.list()),
}


@pytest.mark.parametrize("listing", CURSORS)
async def test_a_repeated_cursor_ends_the_walk_without_the_repeated_page(fake_server, listing):
    make, path, answer, operation = CURSORS[listing]
    fake_server.route("GET", path, json=answer)
    records = await operation(make(fake_server.url))
    assert [r.id for r in records] == [item["id"] for item in answer["data"]]
    assert len(fake_server.requests) == 2  # the page after the first was asked for once


# --- batch states ----------------------------------------------------------------------------

@pytest.mark.parametrize("api", ["openai", "anthropic"])
async def test_a_null_batch_state_is_unknown(fake_server, caplog, api):
    if api == "openai":
        record = {**openai_batch(), "status": None}
        fake_server.route("GET", f"/v1/batches/{BATCH}", json=record)
        fake_server.route("GET", "/v1/batches", json=page([record]))
        inv = openai_invoker(fake_server.url)
    else:
        record = {"id": BATCH, "type": "message_batch", "processing_status": None}
        fake_server.route("GET", f"/v1/messages/batches/{BATCH}", json=record)
        fake_server.route("GET", "/v1/messages/batches", json=page([record]))
        inv = anthropic_invoker(fake_server.url)
    with caplog.at_level(logging.WARNING):
        assert await inv.batch.status(BATCH) is BatchStatus.UNKNOWN
        assert await inv.batch.list() == [{"id": BATCH, "status": "unknown"}]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "Found unknown processing status: None. Assigning 'BatchStatus.UNKNOWN'."] * 2



# --- retyped record members ---------------------------------------------------------------------

def retyped(record, member, value):
    *outer, last = member.split(".")
    record = json.loads(json.dumps(record))
    inner = record
    for name in outer:
        inner = inner[name]
    inner[last] = value
    return record


# name: (invoker, route, the reply, the operation, the error, the member named)
RETYPED = {
    "openai-file.retrieve filename": (
        openai_invoker, "/v1/files/file-0", retyped(openai_files(1)[0], "filename", 5),
        lambda inv: inv.file.retrieve("file-0"), FileOperationError, "`filename`"),
    "openai-file.list bytes": (
        openai_invoker, "/v1/files", page([retyped(openai_files(1)[0], "bytes", "5")]),
        lambda inv: inv.file.list(), FileOperationError, "`data.bytes`"),
    "openai-data_store.list file_counts": (
        openai_invoker, "/v1/vector_stores", page([retyped(vector_stores(1)[0], "file_counts", "many")]),
        lambda inv: inv.data_store.list(), ProviderInternalError, "`data.file_counts`"),
    "openai-data_store.list file_counts.total": (
        openai_invoker, "/v1/vector_stores", page([retyped(vector_stores(1)[0], "file_counts.total", "1")]),
        lambda inv: inv.data_store.list(), ProviderInternalError, "`data.file_counts.total`"),
    "openai-batch.status status": (
        openai_invoker, f"/v1/batches/{BATCH}", {**openai_batch(), "status": 5},
        lambda inv: inv.batch.status(BATCH), ProviderInternalError, "`status`"),
    "anthropic-file.list size_bytes": (
        anthropic_invoker, "/v1/files", page([retyped(anthropic_files(1)[0], "size_bytes", "5")]),
        lambda inv: inv.file.list(), FileOperationError, "`data.size_bytes`"),
    "anthropic-batch.list processing_status": (
        anthropic_invoker, "/v1/messages/batches",
        page([{"id": BATCH, "type": "message_batch", "processing_status": 5}]),
        lambda inv: inv.batch.list(), ProviderInternalError, "`data.processing_status`"),
    "anthropic-skill.list id": (
        anthropic_invoker, "/v1/skills", page([{**SKILL_RECORD, "id": 5}]),
        lambda inv: inv.skill.list(), SkillOperationError, "`data.id`"),
}


@pytest.mark.parametrize("name", RETYPED)
async def test_a_retyped_record_member_is_refused_naming_it(fake_server, name):
    make, path, reply, operation, error, member = RETYPED[name]
    fake_server.route("GET", path, json=reply)
    with pytest.raises(error) as raised:
        await operation(make(fake_server.url))
    assert member in str(raised.value)


# --- replies changed one member at a time -------------------------------------------------------

def raw(text):
    """A reply body as it came, JSON or not."""
    return {"body": text, "headers": {"Content-Type": "application/json"}}


def results_file(text):
    return {"body": text, "headers": {"Content-Type": "application/binary"}}


ATTACHMENT = Attachment(data=b"hello", filename="a.txt", mime_type="text/plain", extension="txt")
STORE = AttachmentStore(id="vs_0", provider="openai")
STORE_FILE = Models(1).model(VectorStoreFile, id="vsf-1", vector_store_id="vs_0", status="completed")
ENDED = {"id": BATCH, "type": "message_batch", "processing_status": "ended",
         "results_url": f"/v1/messages/batches/{BATCH}/results"}
VERSION = {"id": "skillver_1", "type": "skill_version", "skill_id": SKILL, "version": "1", "name": "n",
           "description": "d", "directory": "n", "created_at": "2025-10-01T00:00:00Z"}
RESULTS = f"/v1/messages/batches/{BATCH}/results"
ERRORED = {"type": "errored", "error": {"type": "error", "error": {"type": "api_error", "message": "x"}}}


def openai_results(*lines, record=None):
    return {("GET", f"/v1/batches/{BATCH}"): {"json": record or openai_batch()},
            ("GET", f"/v1/files/{OUT}/content"): results_file("\n".join(lines))}


def anthropic_results(*lines):
    return {("GET", f"/v1/messages/batches/{BATCH}"): {"json": ENDED},
            ("GET", f"/v1/messages/batches/{BATCH}/results"): results_file("\n".join(lines) + "\n")}


def more(items, **changes):
    return {**page(items), "has_more": True, **changes}


def add_file(attached):
    return {("POST", "/v1/files"): {"json": openai_files(1)[0]},
            ("POST", "/v1/vector_stores/vs_0/files"): {"json": attached}}


def with_skill(routes):
    return {("GET", f"/v1/skills/{SKILL}"): {"json": SKILL_RECORD}, **routes}


def errored(path, value):
    return anthropic_line("e", {**ERRORED, "error": retyped(ERRORED["error"], path, value)})


FILE_0 = anthropic_files(1)[0]
BATCH_STATUS = lambda inv: inv.batch.status(BATCH)  # noqa: E731
BATCH_RETRIEVE = lambda inv: inv.batch.retrieve(BATCH)  # noqa: E731

# name: (invoker, routes {(method, path): answer}, the operation, the error, what it names, a path
# never asked for). Each reply is one the SDK's type refuses, or no JSON: the operation refuses
# it by name, sending nothing a wrong value would name.
CHANGED = {
    # OpenAI batches
    "openai-batch.retrieve output_file_id []": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): {"json": {**openai_batch(), "output_file_id": []}}},
        BATCH_RETRIEVE, ProviderInternalError, "`output_file_id`", "/v1/files"),
    "openai-batch.retrieve output_file_id of two": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): {"json": {**openai_batch(), "output_file_id": [1, "2"]}}},
        BATCH_RETRIEVE, ProviderInternalError, "`output_file_id`", "/v1/files"),
    "openai-batch.retrieve output_file_id a lone surrogate": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): {"json": {**openai_batch(), "output_file_id": "f\ud800"}}},
        BATCH_RETRIEVE, ProviderInternalError, "`output_file_id` that UTF-8 cannot encode", "/v1/files"),
    "openai-batch.retrieve error_file_id 5": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): {"json": {**openai_batch(), "error_file_id": 5}}},
        BATCH_RETRIEVE, ProviderInternalError, "`error_file_id`", "/v1/files"),
    "openai-batch.retrieve a number": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): raw("5")},
        BATCH_RETRIEVE, ProviderInternalError, NOT_AN_OBJECT, "/v1/files"),
    "openai-batch.retrieve status absent": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): {"json": without(openai_batch(), "status")}},
        BATCH_RETRIEVE, ProviderInternalError, "holds no `status`", "/v1/files"),
    "openai-batch.retrieve cut short": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): raw('{"id": "batch-1", "stat')},
        BATCH_RETRIEVE, ProviderInternalError, "cannot be read", "/v1/files"),
    "openai-batch.status empty": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): raw("")},
        BATCH_STATUS, ProviderInternalError, "cannot be read", None),
    "openai-batch.status not json": (
        openai_invoker, {("GET", f"/v1/batches/{BATCH}"): raw("<html>busy</html>")},
        BATCH_STATUS, ProviderInternalError, "cannot be read", None),
    "openai-batch.list not json": (
        openai_invoker, {("GET", "/v1/batches"): raw("not json")},
        lambda inv: inv.batch.list(), ProviderInternalError, "cannot be read", None),
    "openai-batch.list {}": (
        openai_invoker, {("GET", "/v1/batches"): {"json": {}}},
        lambda inv: inv.batch.list(), ProviderInternalError, "holds no `data`", None),
    "openai-results line {}": (
        openai_invoker, openai_results(GOOD["openai"](), "{}"),
        BATCH_RETRIEVE, ProviderInternalError, "holds no `custom_id`", None),
    "openai-results line without custom_id": (
        openai_invoker, openai_results(json.dumps(without(json.loads(openai_line("b", openai_body())), "custom_id"))),
        BATCH_RETRIEVE, ProviderInternalError, "holds no `custom_id`", None),
    "openai-results one JSON array": (
        openai_invoker, openai_results("[" + GOOD["openai"]() + "]"),
        BATCH_RETRIEVE, ProviderInternalError, "Line 1 of the results of batch job 'batch-1' is a list", None),
    "openai-results line error.message []": (
        openai_invoker, openai_results(json.dumps({**json.loads(GOOD["openai"]()),
                                                   "error": {"code": "x", "message": []}})),
        BATCH_RETRIEVE, ProviderInternalError, "`error.message`", None),
    "openai-results line status_code '500'": (
        openai_invoker, openai_results(json.dumps(retyped(json.loads(GOOD["openai"]()), "response.status_code", "500"))),
        BATCH_RETRIEVE, ProviderInternalError, "`response.status_code`", None),
    # OpenAI files and vector stores
    "openai-file.list has_more ''": (
        openai_invoker, {("GET", "/v1/files"): {"json": page(openai_files(1)[:2], has_more="")}},
        lambda inv: inv.file.list(), FileOperationError, "`has_more`", None),
    "openai-file.retrieve not json": (
        openai_invoker, {("GET", "/v1/files/file-0"): raw("<html>busy</html>")},
        lambda inv: inv.file.retrieve("file-0"), FileOperationError, "cannot be read", None),
    "openai-file.list {}": (
        openai_invoker, {("GET", "/v1/files"): {"json": {}}},
        lambda inv: inv.file.list(), FileOperationError, "holds no `data`", None),
    "openai-file.list without data": (
        openai_invoker, {("GET", "/v1/files"): {"json": {"object": "list", "has_more": False}}},
        lambda inv: inv.file.list(), FileOperationError, "holds no `data`", None),
    "openai-file.list the cursor's id of two": (
        openai_invoker, {("GET", "/v1/files"): {"json": more([{**openai_files(1)[0], "id": [1, "2"]}])}},
        lambda inv: inv.file.list(), FileOperationError, "`data.id`", 1),
    "openai-data_store.list {}": (
        openai_invoker, {("GET", "/v1/vector_stores"): {"json": {}}},
        lambda inv: inv.data_store.list(), ProviderInternalError, "holds no `data`", None),
    "openai-data_store.list metadata value 5": (
        openai_invoker, {("GET", "/v1/vector_stores"): {"json": page([{**vector_stores(1)[0], "metadata": {"k": 5}}])}},
        lambda inv: inv.data_store.list(), ProviderInternalError, "`data.metadata`", None),
    "openai-data_store.create a list": (
        openai_invoker, {("POST", "/v1/vector_stores"): {"json": [vector_stores(1)[0]]}},
        lambda inv: inv.data_store.create(name="n"), ProviderInternalError, NOT_AN_OBJECT, None),
    **{f"openai-data_store.add_file store file {name}": (
        openai_invoker, add_file(reply), lambda inv: inv.data_store.add_file(STORE, ATTACHMENT),
        ProviderInternalError, said, "/v1/vector_stores/vs_0/files/")
       for name, reply, said in [
           ("[]", [], NOT_AN_OBJECT), ("{}", {}, "holds no `id`"),
           ("without id", without(STORE_FILE, "id"), "holds no `id`"),
           ("without status", without(STORE_FILE, "status"), "holds no `status`"),
           ("without vector_store_id", without(STORE_FILE, "vector_store_id"), "holds no `vector_store_id`"),
           ("vector_store_id of two", {**STORE_FILE, "vector_store_id": [1, "2"]}, "`vector_store_id`")]},
    # Anthropic batches
    "anthropic-batch.status not json": (
        anthropic_invoker, {("GET", f"/v1/messages/batches/{BATCH}"): raw('{"id": ')},
        BATCH_STATUS, ProviderInternalError, "cannot be read", None),
    "anthropic-batch.list not json": (
        anthropic_invoker, {("GET", "/v1/messages/batches"): raw("not json")},
        lambda inv: inv.batch.list(), ProviderInternalError, "cannot be read", None),
    "anthropic-batch.retrieve not json": (
        anthropic_invoker, {("GET", f"/v1/messages/batches/{BATCH}"): raw("")},
        BATCH_RETRIEVE, ProviderInternalError, "cannot be read", RESULTS),
    "anthropic-batch.retrieve results_url absent": (
        anthropic_invoker, {("GET", f"/v1/messages/batches/{BATCH}"): {"json": without(ENDED, "results_url")}},
        BATCH_RETRIEVE, ProviderInternalError, "holds no `results_url`", RESULTS),
    "anthropic-batch.retrieve results_url 5": (
        anthropic_invoker, {("GET", f"/v1/messages/batches/{BATCH}"): {"json": {**ENDED, "results_url": 5}}},
        BATCH_RETRIEVE, ProviderInternalError, "`results_url`", RESULTS),
    "anthropic-results line without custom_id": (
        anthropic_invoker, anthropic_results(json.dumps({"result": ERRORED})),
        BATCH_RETRIEVE, ProviderInternalError, "holds no `custom_id`", None),
    "anthropic-results line without result": (
        anthropic_invoker, anthropic_results(json.dumps({"custom_id": "e"})),
        BATCH_RETRIEVE, ProviderInternalError, "holds no `result`", None),
    **{f"anthropic-results {path} {value!r}": (
        anthropic_invoker, anthropic_results(errored(path, value)), BATCH_RETRIEVE, ProviderInternalError,
        f"`result.error.{path}`", None)
       for path, value in [("error", 5), ("error", "busy"), ("error.message", 5), ("error.type", []),
                           ("type", {})]},
    "anthropic-results error 5": (
        anthropic_invoker, anthropic_results(anthropic_line("e", {**ERRORED, "error": 5})),
        BATCH_RETRIEVE, ProviderInternalError, "`result.error`", None),
    # Anthropic files
    **{f"anthropic-file.{operation} scope {name}": (
        anthropic_invoker, {route: {"json": reply if operation != "list" else page([reply])}},
        call, FileOperationError, said if operation != "list" else said.replace("`", "`data.", 1), None)
       for operation, route, call in [
           ("retrieve", ("GET", "/v1/files/file_0"), lambda inv: inv.file.retrieve("file_0")),
           ("list", ("GET", "/v1/files"), lambda inv: inv.file.list()),
           ("upload", ("POST", "/v1/files"), lambda inv: inv.file.upload(ATTACHMENT))]
       for name, reply, said in [
           ("id 5", {**FILE_0, "scope": {"id": 5, "type": "session"}}, "`scope.id`"),
           ("type true", {**FILE_0, "scope": {"id": "s", "type": True}}, "`scope.type`"),
           ("without id", {**FILE_0, "scope": {"type": "session"}}, "`scope.id`")]},
    "anthropic-file.list last_id 0": (
        anthropic_invoker, {("GET", "/v1/files"): {"json": more(anthropic_files(1)[:2], last_id=0)}},
        lambda inv: inv.file.list(), FileOperationError, "`last_id`", None),
    "anthropic-file.list has_more 0": (
        anthropic_invoker, {("GET", "/v1/files"): {"json": more(anthropic_files(1)[:2], has_more=0)}},
        lambda inv: inv.file.list(), FileOperationError, "`has_more`", None),
    "anthropic-file.list has_more []": (
        anthropic_invoker, {("GET", "/v1/files"): {"json": more(anthropic_files(1)[:2], has_more=[])}},
        lambda inv: inv.file.list(), FileOperationError, "`has_more`", None),
    "anthropic-file.list {}": (
        anthropic_invoker, {("GET", "/v1/files"): {"json": {}}},
        lambda inv: inv.file.list(), FileOperationError, "holds no `data`", None),
    # Anthropic skills and their versions
    "anthropic-skill.list {}": (
        anthropic_invoker, {("GET", "/v1/skills"): {"json": {}}},
        lambda inv: inv.skill.list(), SkillOperationError, "holds no `data`", None),
    "anthropic-skill.list cut short": (
        anthropic_invoker, {("GET", "/v1/skills"): raw('{"data": [')},
        lambda inv: inv.skill.list(), SkillOperationError, "cannot be read", None),
    "anthropic-skill.list next_page 5": (
        anthropic_invoker, {("GET", "/v1/skills"): {"json": {"data": [SKILL_RECORD], "has_more": True,
                                                             "next_page": 5}}},
        lambda inv: inv.skill.list(), SkillOperationError, "`next_page`", None),
    "anthropic-skill.list next_page a lone surrogate": (
        anthropic_invoker, {("GET", "/v1/skills"): {"json": {"data": [SKILL_RECORD], "has_more": True,
                                                             "next_page": "p\ud800"}}},
        lambda inv: inv.skill.list(), SkillOperationError, "`next_page` that UTF-8 cannot encode", 1),
    "anthropic-skill.list without latest_version": (
        anthropic_invoker, {("GET", "/v1/skills"): {"json": {"data": [
            {k: v for k, v in SKILL_RECORD.items() if k != "latest_version"}]}}},
        lambda inv: inv.skill.list(), SkillOperationError, "holds no `data.latest_version`", None),
    "anthropic-skill.retrieve version 5": (
        anthropic_invoker, {("GET", f"/v1/skills/{SKILL}"): {"json": {**SKILL_RECORD, "version": 5}}},
        lambda inv: inv.skill.retrieve(SKILL), SkillOperationError, "`version`", None),
    "anthropic-version.list {}": (
        anthropic_invoker, with_skill({("GET", f"/v1/skills/{SKILL}/versions"): {"json": {}}}),
        lambda inv: inv.skill.version.list(SKILL), SkillOperationError, "holds no `data`", None),
    "anthropic-version.list name 5": (
        anthropic_invoker, with_skill({("GET", f"/v1/skills/{SKILL}/versions"): {
            "json": {"data": [{**VERSION, "name": 5}], "has_more": False, "next_page": None}}}),
        lambda inv: inv.skill.version.list(SKILL), SkillOperationError, "`data.name`", None),
    **{f"anthropic-version.retrieve {member} {value!r}": (
        anthropic_invoker, with_skill({("GET", f"/v1/skills/{SKILL}/versions/1"): {"json": {**VERSION, member: value}}}),
        lambda inv: inv.skill.version.retrieve(SKILL, "1"), SkillOperationError, f"`{member}`", None)
       for member, value in [("name", 5), ("description", []), ("directory", {}), ("created_at", 5)]},
    "anthropic-version.create without directory": (
        anthropic_invoker, with_skill({("POST", f"/v1/skills/{SKILL}/versions"): {"json": without(VERSION, "directory")}}),
        lambda inv: inv.skill.version.create(SKILL, Attachment(data=b"PK\x05\x06" + bytes(18), filename="s.zip",
                                                               mime_type="application/zip", extension="zip")),
        SkillOperationError, "holds no `directory`", None),
}


@pytest.mark.parametrize("name", CHANGED)
async def test_a_changed_reply_is_refused_by_name_and_sends_nothing_from_it(fake_server, name):
    make, routes, operation, error, said, never = CHANGED[name]
    for (method, path), answer in routes.items():
        fake_server.route(method, path, **answer, schema=None)
    with pytest.raises(error) as raised:
        await operation(make(fake_server.url))
    assert said in str(raised.value), repr(raised.value)
    if isinstance(never, int):  # the requests made: none from the wrong value
        assert len(fake_server.requests) == never
    elif never is not None:
        assert not [r.path for r in fake_server.requests if r.path.startswith(never)]
