"""The OpenAI and Anthropic operations read their replies by the providers' published types:
replies generated from the SDKs' own models (tests/fakes/reply_types.py), served on
127.0.0.1, and our records compared with what the SDK makes of the same bytes. A results
file is read whole or refused, a number beyond 64 bits costs no line, a body the SDK's
`Response` refuses is that request's parse error, a listing page that is no object is the
operation's error, a repeated cursor ends the walk, and a null batch state is UNKNOWN."""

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
from openai.types.responses import Response

from ravu_inference.exceptions import ProviderInternalError, FileOperationError, SkillOperationError
from ravu_inference.lm_invoker import AnthropicLMInvoker, OpenAILMInvoker
from ravu_inference.schema import Attachment, BatchStatus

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
    "truncated-last-line": ('{"custom_id": "b", "result": {"type": "succ', None),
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
    if said is not None:
        assert said in str(caught.value)
    elif fault == "not-json" or api == "openai":
        assert isinstance(caught.value, json.JSONDecodeError)
    else:  # Anthropic's results are read as a stream of lines, which names a line cut short
        assert isinstance(caught.value, ProviderInternalError), repr(caught.value)
        assert "The reply ended inside its last line" in caught.value.message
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
