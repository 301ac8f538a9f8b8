"""The Anthropic invoker's batch, file and skill namespaces against a stateful fake of the
Anthropic beta APIs (tests/fakes/anthropic_operations.py), which the real `anthropic`
package is driven against once to show that it speaks the provider's wire format."""

import datetime
import io
import json
import logging
import zipfile

import pytest
from fakes.anthropic import recorded_reply
from fakes.anthropic_operations import FakeAnthropicOperations

from ravu_inference.exceptions import FileOperationError, SkillOperationError
from ravu_inference.lm_invoker import AnthropicLMInvoker
from ravu_inference.lm_invoker.operations import batch_operations, file_operations, skill_operations
from ravu_inference.lm_invoker.operations.skill_operations import version_operations
from ravu_inference.schema import Attachment, BatchStatus, Message, Skill, UploadedAttachment

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")
SKILL_MD = b"---\r\nname: pdf-tools\r\ndescription: Reads PDFs.\r\n---\r\n# PDF tools\r\n"


@pytest.fixture(autouse=True)
def no_env(monkeypatch):
    for var in ("ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"):
        monkeypatch.delenv(var, raising=False)


@pytest.fixture
async def api():
    server = await FakeAnthropicOperations().start()
    yield server
    await server.stop()


@pytest.fixture
def make(api):
    def build(**kwargs):
        kwargs.setdefault("retry_config", {"timeout": 30.0, "max_retries": 0})
        return AnthropicLMInvoker("claude-test", api_key="sk-ant", model_kwargs={"base_url": api.url}, **kwargs)
    return build


def info_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


def markdown(data=SKILL_MD, filename="README.md", mime_type="text/markdown"):
    return Attachment(data=data, filename=filename, mime_type=mime_type, extension="md")


def test_namespaces_and_package_exports(make):
    inv = make()
    assert [type(inv.batch).__name__, type(inv.file).__name__, type(inv.skill).__name__,
            type(inv.skill.version).__name__] == ["AnthropicBatchOperations", "AnthropicFileOperations",
                                                  "AnthropicSkillOperations", "AnthropicVersionOperations"]
    assert inv.skill.version is inv.skill.version and inv.skill.version._skill_ops is inv.skill
    assert inv.batch.supported_methods == {"create", "status", "retrieve", "list", "cancel", "invoke"}
    assert inv.file.supported_methods == {"upload", "list", "retrieve", "download", "delete"}
    assert inv.skill.supported_methods == {"create", "list", "list_skill", "retrieve", "delete", "update",
                                           "list_versions"}
    assert inv.skill.version.supported_methods == {"list", "create", "retrieve", "delete"}
    assert "AnthropicBatchOperations" in batch_operations.__all__
    assert "AnthropicFileOperations" in file_operations.__all__
    assert skill_operations.__all__ == ["AnthropicSkillOperations", "SkillOperations"]
    assert version_operations.__all__ == ["AnthropicVersionOperations", "VersionOperations"]
    from ravu_inference.lm_invoker.operations.batch_operations import anthropic_batch_operations as module
    assert module.CREATE_BATCH_KEYS == {"betas", "extra_headers", "extra_query", "extra_body", "timeout"}
    assert module.BATCH_STATUS_MAP == {"in_progress": BatchStatus.IN_PROGRESS, "canceling": BatchStatus.CANCELING,
                                       "ended": BatchStatus.FINISHED}


# --- batches ----------------------------------------------------------------------------

async def test_batch_entries_and_batch_level_options(api, make, caplog):
    inv = make()
    requests = {"r2": [Message.system("Be brief."), Message.user("Hi?")], "r1": "Hello"}
    hyper = {"max_tokens": 50, "temperature": 0.2, "timeout": 20.0, "extra_headers": {"x-trace": "t1"}, "betas": ["my-beta"]}
    with caplog.at_level(logging.INFO):
        batch_id = await inv.batch.create(requests, hyperparameters=hyper)
    [call] = api.requests
    assert (call.method, call.path, call.query["beta"]) == ("POST", "/v1/messages/batches", "true")
    assert call.headers["anthropic-beta"] == "my-beta,message-batches-2024-09-24"
    assert call.headers["x-trace"] == "t1" and call.headers["x-api-key"] == "sk-ant"
    assert call.headers["anthropic-version"] == "2023-06-01"
    body = call.json()
    assert list(body) == ["requests"]
    assert [e["custom_id"] for e in body["requests"]] == ["r2", "r1"]
    first, second = (e["params"] for e in body["requests"])
    assert list(first)[:2] == ["model", "messages"] and first["model"] == "claude-test"
    assert first["system"] == "Be brief." and first["max_tokens"] == 50 and first["temperature"] == 0.2
    assert "system" not in second and second["messages"] == [{"role": "user", "content": [{"type": "text", "text": "Hello"}]}]
    for params in (first, second):
        assert not {"timeout", "extra_headers", "betas"} & set(params)
    assert info_lines(caplog)[-1] == f"Created batch job with ID {batch_id!r} with 2 requests."


@pytest.mark.parametrize("requests, hyper, error, message", [
    ({}, None, ValueError, "Requests cannot be empty."),
    ({"a": "x"}, {"model": "other"}, TypeError, "got multiple values for keyword argument 'model'"),
    ({"a": "x"}, {"messages": []}, TypeError, "got multiple values for keyword argument 'messages'"),
])
async def test_batch_create_refusals_send_nothing(api, make, requests, hyper, error, message):
    with pytest.raises(error, match=message):
        await make().batch.create(requests, hyperparameters=hyper)
    assert api.requests == []


@pytest.mark.parametrize("provider, expected", [
    ("in_progress", BatchStatus.IN_PROGRESS), ("canceling", BatchStatus.CANCELING),
    ("ended", BatchStatus.FINISHED), ("archived", BatchStatus.UNKNOWN)])
async def test_status_list_and_cancel(api, make, caplog, provider, expected):
    inv = make()
    api.batch_statuses = [provider]
    batch_id = await inv.batch.create({"a": "x"})
    with caplog.at_level(logging.INFO):
        assert await inv.batch.status(batch_id) == expected
        rows = await inv.batch.list()
        assert await inv.batch.cancel(batch_id) is None
    assert rows == [{"id": batch_id, "status": expected.value}]
    assert info_lines(caplog) == [f"Batch job {batch_id!r} status: {expected.value!r}", "Found 1 batch jobs.",
                                  f"Cancelled batch job with ID: {batch_id!r}."]
    assert api.paths()[-1] == ("POST", f"/v1/messages/batches/{batch_id}/cancel")
    unknown = [w for w in warnings(caplog) if "unknown processing status" in w]
    assert len(unknown) == (2 if expected == BatchStatus.UNKNOWN else 0)


def result(custom_id, kind, **fields):
    return json.dumps({"custom_id": custom_id, "result": {"type": kind, **fields}})


async def test_retrieve_reads_every_kind_of_result(api, make, caplog):
    reply = recorded_reply("anthropic-text.json")
    api.results_lines = [
        result("ok", "succeeded", message=reply),
        result("err", "errored", error={"type": "error", "error": {"type": "invalid_request_error", "message": "bad"}}),
        result("exp", "expired"), result("can", "canceled"),
        result("broken", "succeeded", message="not a message"),
    ]
    inv = make()
    batch_id = await inv.batch.create({"a": "x"})
    with caplog.at_level(logging.INFO):
        results = await inv.batch.retrieve(batch_id, unused=True)
    assert list(results) == ["ok", "err", "exp", "can", "broken"]
    direct = await inv._process_standard_output(reply)
    assert results["ok"] == direct and results["ok"].text.startswith("Hello!")
    assert results["err"].finish_details == {"type": "error", "request_id": None,
                                             "error": {"type": "invalid_request_error", "message": "bad"}}
    assert results["exp"].finish_details == {"type": "expired"} and results["can"].finish_details == {"type": "canceled"}
    assert results["broken"].finish_details == {"error": {
        "type": "response_parse_error", "message": "Failed to parse the Anthropic batch result for custom ID 'broken'."}}
    assert info_lines(caplog)[0] == f"Retrieved results for batch job with ID: {batch_id!r}."
    fetched = api.requests[-1]
    assert fetched.path == f"/v1/messages/batches/{batch_id}/results"
    assert fetched.headers["Accept"] == "application/binary" and fetched.headers["x-api-key"] == "sk-ant"


@pytest.mark.parametrize("where, followed", [("own", True), ("other", False)])
async def test_results_url_is_followed_only_on_the_client_s_origin(api, make, where, followed):
    other = await FakeAnthropicOperations().start()
    try:
        origin = api.url if where == "own" else other.url
        api.results_url = origin + "/v1/messages/batches/elsewhere/results"
        api.results_lines = [result("a", "expired")]
        inv = make()
        batch_id = await inv.batch.create({"a": "x"})
        assert list(await inv.batch.retrieve(batch_id)) == ["a"]
        expected = "/v1/messages/batches/elsewhere/results" if followed else f"/v1/messages/batches/{batch_id}/results"
        assert api.requests[-1].path == expected and other.requests == []
    finally:
        await other.stop()


async def test_retrieve_before_the_batch_ended_and_provider_errors(api, make):
    api.batch_statuses = ["in_progress"]
    inv = make()
    batch_id = await inv.batch.create({"a": "x"})
    with pytest.raises(RuntimeError, match="No `results_url` for the given batch; Has it finished processing\\? in_progress"):
        await inv.batch.retrieve(batch_id)
    api.failures[("GET", "/v1/messages/batches/")] = (404, "not_found_error", "no batch")
    with pytest.raises(Exception) as raised:
        await inv.batch.status(batch_id)
    assert type(raised.value).__name__ == "NotFoundError" and raised.value.status_code == 404


async def test_invoke_runs_to_the_results(api, make):
    api.batch_statuses = ["in_progress", "ended"]
    api.results_lines = [result("a", "succeeded", message=recorded_reply("anthropic-text.json"))]
    results = await make().batch.invoke({"a": "hi"}, status_check_interval=0.0)
    assert results["a"].text.startswith("Hello!")


# --- files ------------------------------------------------------------------------------

async def test_files_round_trip_across_pages(api, make, caplog):
    inv = make()
    with caplog.at_level(logging.INFO):
        uploaded = [await inv.file.upload(Attachment.from_bytes(PNG, filename=f"p{i}.png")) for i in range(3)]
        listed = await inv.file.list()
        one = await inv.file.retrieve(uploaded[1].id)
        content = await inv.file.download(uploaded[2].id)
        await inv.file.delete(uploaded[0])
    part = {p.name: p for p in api.requests[0].parts}["file"]
    assert (part.filename, part.content_type, part.data) == ("p0.png", "image/png", PNG)
    assert api.requests[0].headers["anthropic-beta"] == "files-api-2025-04-14"
    assert [f.id for f in listed] == [u.id for u in uploaded]
    pages = [r for r in api.requests if r.path == "/v1/files" and r.method == "GET"]
    assert [dict(r.query).get("after_id") for r in pages] == [None, uploaded[1].id]
    assert isinstance(one, UploadedAttachment) and one.provider == "anthropic" and one.mime_type == "image/png"
    assert not {"id", "mime_type"} & set(one.metadata) and one.metadata["filename"] == "p1.png"
    assert one.metadata["created_at"] == datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
    assert content.data == PNG and content.mime_type == "image/png" and content.filename != "p2.png"
    assert api.requests[-2].headers["Accept"] == "application/binary"
    assert api.paths()[-1] == ("DELETE", f"/v1/files/{uploaded[0].id}")
    lines = info_lines(caplog)
    assert f"Uploaded file with ID: {uploaded[0].id!r}." in lines and "Found 3 files." in lines
    assert lines[-3:] == [f"Retrieved file with ID: {uploaded[1].id!r}.",
                          f"Downloaded content for file with ID: {uploaded[2].id!r}.",
                          f"Deleted file with ID: {uploaded[0].id!r}."]


async def test_file_listing_stops_at_a_cursor_already_used(api, make, monkeypatch):
    from aiohttp import web
    record = {"id": "file_0", "type": "file", "filename": "f", "mime_type": "text/plain", "size_bytes": 1,
              "created_at": "c", "downloadable": False}
    # Every page claims more, after the same last id.
    monkeypatch.setattr(api, "_id_page", lambda request, items: web.json_response(
        {"data": [record], "has_more": True, "first_id": "file_0", "last_id": "file_0"}))
    listed = await make().file.list()
    assert [f.id for f in listed] == ["file_0"]  # the page sent again is not given twice
    assert [dict(r.query).get("after_id") for r in api.requests] == [None, "file_0"]


@pytest.mark.parametrize("operation, call", [
    ("file.retrieve", lambda ns: ns.retrieve("file_missing")),
    ("file.download", lambda ns: ns.download("file_missing")),
    ("file.delete", lambda ns: ns.delete(UploadedAttachment(id="file_missing", provider="openai"))),
])
async def test_file_failures_are_file_operation_errors(api, make, caplog, operation, call):
    with caplog.at_level(logging.INFO), pytest.raises(FileOperationError) as raised:
        await call(make().file)
    assert f"Failed to execute `{operation}()`" in str(raised.value)
    assert raised.value.class_name == "AnthropicFileOperations"
    assert raised.value.__cause__.status_code == 404 and info_lines(caplog) == []


@pytest.mark.parametrize("bad, message", [("", "non-empty"), (".", "path segment"), ("..", "path segment")])
async def test_refusals_before_any_request(api, make, bad, message):
    inv = make()
    with pytest.raises(FileOperationError, match=message):
        await inv.file.retrieve(bad)
    with pytest.raises(FileOperationError, match=r"Cannot upload an empty file: 'e.txt'\."):
        await inv.file.upload(Attachment(data=b"", filename="e.txt", mime_type="text/plain", extension="txt"))
    assert api.requests == []
    with pytest.raises(FileOperationError):
        await inv.file.retrieve("a/b c")
    assert api.raw_paths[-1].startswith("/v1/files/a%2Fb%20c")


# --- skills -----------------------------------------------------------------------------

@pytest.mark.parametrize("name, kwargs, title", [
    ("pdf-tools", {}, "pdf-tools"), ("pdf-tools", {"display_title": "theirs"}, "pdf-tools"),
    (None, {"display_title": "theirs"}, "theirs"), ("", {}, None), (None, {}, None)])
async def test_skill_creation_and_its_archive(api, make, caplog, name, kwargs, title):
    inv = make()
    with caplog.at_level(logging.INFO):
        skill = await inv.skill.create(markdown(), name, **kwargs)
    [call] = api.requests
    assert (call.path, call.headers["anthropic-beta"]) == ("/v1/skills", "skills-2025-10-02")
    fields = {p.name: p for p in call.parts}
    assert (fields["display_title"].data.decode() if "display_title" in fields else None) == title
    archive = fields["files[]"]
    assert (archive.filename, archive.content_type) == ("pdf-tools.zip", "application/zip")
    with zipfile.ZipFile(io.BytesIO(archive.data)) as z:
        [entry] = z.infolist()
        assert (entry.filename, entry.compress_type, z.comment) == ("pdf-tools/SKILL.md", zipfile.ZIP_DEFLATED, b"")
        assert z.read(entry) == SKILL_MD
    stored = api.skills[skill.id]
    assert skill == Skill(id=stored["id"], provider="anthropic", skill_type="custom", version=stored["latest_version"],
                          metadata={"created_at": stored["created_at"], "updated_at": stored["updated_at"],
                                    "latest_version": stored["latest_version"]})
    assert skill.name is None and info_lines(caplog) == [f"Created skill {skill.id!r}."]


async def test_a_zip_attachment_passes_unchanged(api, make):
    await make().skill.create(Attachment(data=b"PK\x03\x04zip", filename="bundle.md", mime_type="application/zip",
                                         extension="zip"))
    part = api.requests[0].parts[0]
    assert (part.name, part.filename, part.data) == ("files[]", "bundle.md", b"PK\x03\x04zip")


@pytest.mark.parametrize("file, message", [
    (Attachment(data=b"PK", filename="skill.zip", mime_type="application/x-zip-compressed", extension="zip"),
     "Unsupported file type: application/x-zip-compressed. Please provide skills in ZIP archive containing "
     "SKILL.md or a single SKILL.md file."),
    (markdown(filename="SKILL.MD"), "Unsupported file type: text/markdown."),
    (markdown(b"---\nname: My Skill\n---\n"), "Invalid skill name 'My Skill'."),
    (markdown(b"# no front matter\n"), "Invalid skill format."),
])
async def test_packaging_refusals_send_nothing(api, make, file, message):
    inv = make()
    with pytest.raises(SkillOperationError) as raised:
        await inv.skill.create(file)
    assert message in raised.value.message and raised.value.class_name == "AnthropicSkillOperations"
    assert api.requests == []
    skill = await inv.skill.create(markdown())
    api.requests.clear()
    with pytest.raises(SkillOperationError) as raised:
        await inv.skill.version.create(skill.id, file)
    assert message in raised.value.message and raised.value.class_name == "AnthropicSkillOperations"
    assert api.paths() == [("GET", f"/v1/skills/{skill.id}")]


def page(ids, token=None, more=True):
    return {"data": [{"id": i, "type": "skill", "source": "custom", "display_title": None, "latest_version": "1",
                      "created_at": "c", "updated_at": "u"} for i in ids], "has_more": more, "next_page": token}


@pytest.mark.parametrize("pages, fetched, loop", [
    ({"": page(["a"], "T1"), "T1": page(["b"], "T2"), "T2": page(["c"], "T1")}, ["", "T1", "T2"], "T1"),
    ({"": page(["a"], "T"), "T": page(["b"], "T")}, ["", "T"], "T"),
    ({"": page(["a"], "", more=True)}, [""], None),
    ({"": page(["a", "b"], "T1", more=False)}, [""], None),
    ({"": page([], None, more=False)}, [""], None),
])
async def test_skill_listing_follows_tokens_with_a_loop_guard(api, make, caplog, pages, fetched, loop):
    api.skill_pages = pages
    with caplog.at_level(logging.INFO):
        skills = await make().skill.list()
    assert [r.query.get("page", "") for r in api.requests] == fetched
    expected = [r["id"] for token in fetched for r in pages[token]["data"]]
    assert [s.id for s in skills] == expected and all(s.version == "1" for s in skills)
    assert info_lines(caplog) == [f"Found {len(expected)} skills."]
    assert warnings(caplog) == ([f"Pagination loop detected: next_page {loop} was already processed"] if loop else [])


async def test_paginator_template_replaces_only_the_first_count(make, caplog):
    class Page:
        data, has_more, next_page = [1, 2], False, None

    with caplog.at_level(logging.INFO):
        items = await make().skill._paginate_skills(Page(), str, None, "Found {count} for {count} {x}.")
    assert items == ["1", "2"] and info_lines(caplog) == ["Found 2 for {count} {x}."]


async def test_version_operations(api, make, caplog):
    inv = make()
    skill = await inv.skill.create(markdown())
    first = api.skills[skill.id]["latest_version"]
    api.requests.clear()
    with caplog.at_level(logging.INFO):
        made = await inv.skill.version.create(skill.id, markdown(), extra_headers={"x-k": "v"})
        listed = await inv.skill.version.list(skill.id)
        one = await inv.skill.version.retrieve(skill.id, first)
        await inv.skill.version.delete(skill.id, first)
    assert api.paths() == [
        ("GET", f"/v1/skills/{skill.id}"), ("POST", f"/v1/skills/{skill.id}/versions"),
        ("GET", f"/v1/skills/{skill.id}"), ("GET", f"/v1/skills/{skill.id}/versions"),
        ("GET", f"/v1/skills/{skill.id}/versions/{first}"), ("GET", f"/v1/skills/{skill.id}"),
        ("DELETE", f"/v1/skills/{skill.id}/versions/{first}")]
    assert api.requests[1].headers["x-k"] == "v"
    assert [v.version for v in listed] == [first, made.version]
    record = api.versions[skill.id][made.version]
    assert made == Skill(id=skill.id, provider="anthropic", skill_type="custom", version=made.version,
                         metadata={k: record[k] for k in ("name", "created_at", "description", "directory")})
    assert one.version == first and one.id == skill.id
    assert info_lines(caplog) == [f"Created new version {made.version!r} for skill {skill.id!r}.",
                                  f"Found 2 versions for skill {skill.id!r}.",
                                  f"Deleted version {first!r} of skill {skill.id!r}."]


async def test_retrieve_delete_and_deprecated_forwards(api, make, caplog):
    inv = make()
    skill = await inv.skill.create(markdown())
    with caplog.at_level(logging.INFO):
        assert await inv.skill.retrieve(skill.id) == skill
        assert await inv.skill.list_skill() == await inv.skill.list()
        newer = await inv.skill.update(skill.id, markdown())
        assert [v.version for v in await inv.skill.list_versions(skill.id)][-1] == newer.version
        assert await inv.skill.delete(skill.id) is None
    assert f"Retrieved skill {skill.id!r}." in info_lines(caplog) and skill.id not in api.skills
    assert info_lines(caplog)[-1] == f"Deleted skill {skill.id!r}." and api.versions[skill.id] == {}


@pytest.mark.parametrize("failures, expected, attempted", [
    ([(500, "api_error", "Internal server error"), (500, "api_error", "INTERNAL SERVER ERROR")], "both", 3),
    ([(500, "api_error", "something broke"), (500, "api_error", "internal_server_error")], "both", 3),
    ([(500, "api_error", "oops"), (404, "not_found_error", "gone")], "404", 2),
    ([(404, "not_found_error", "gone"), (500, "api_error", "oops")], "404", 1),
])
async def test_guarded_deletion(api, make, caplog, failures, expected, attempted):
    inv = make()
    skill = await inv.skill.create(markdown())
    await inv.skill.version.create(skill.id, markdown())
    await inv.skill.version.create(skill.id, markdown())
    versions = list(api.versions[skill.id])
    for version, failure in zip(versions, failures):
        api.failures[("DELETE", f"/v1/skills/{skill.id}/versions/{version}")] = failure
    api.requests.clear()
    with caplog.at_level(logging.INFO), pytest.raises(SkillOperationError) as raised:
        await inv.skill.delete(skill.id)
    deletions = [p for m, p in api.paths() if m == "DELETE"]
    assert len(deletions) == attempted and f"/v1/skills/{skill.id}" not in deletions
    if expected == "both":
        failed = versions[:2]
        assert raised.value.message == (f"[AnthropicSkillOperations] Failed to delete versions {failed!r} of skill "
                                        f"{skill.id!r} due to internal server error. This is a known limitation "
                                        "of the Skills beta API.")
        assert list(api.versions[skill.id]) == failed  # the third went
    else:
        assert raised.value.class_name == "AnthropicVersionOperations"
        assert "skill.version.delete" in raised.value.message and raised.value.__cause__.status_code == 404
    assert skill.id in api.skills and not any(line.startswith("Deleted skill") for line in info_lines(caplog))


@pytest.mark.parametrize("label, call", [
    ("skill.retrieve", lambda inv: inv.skill.retrieve("skill_missing")),
    ("skill.version.list", lambda inv: inv.skill.delete("skill_missing")),
    ("skill.version.list", lambda inv: inv.skill.version.list("skill_missing")),
    ("skill.version.retrieve", lambda inv: inv.skill.version.retrieve("skill_missing", "1")),
])
async def test_provider_failures_are_skill_operation_errors(api, make, caplog, label, call):
    with caplog.at_level(logging.INFO), pytest.raises(SkillOperationError) as raised:
        await call(make())
    assert f"Failed to execute `{label}()`" in raised.value.message
    assert raised.value.__cause__.status_code == 404 and info_lines(caplog) == []


# --- the fake speaks the provider's format ------------------------------------------------

async def test_the_real_anthropic_package_against_the_fake(api):
    anthropic = pytest.importorskip("anthropic")
    client = anthropic.AsyncAnthropic(api_key="sk-ant", base_url=api.url, max_retries=0)
    batch = await client.beta.messages.batches.create(requests=[{"custom_id": "a", "params": {
        "model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "hi"}]}}])
    api.results_lines = [result("a", "expired")]
    assert (await client.beta.messages.batches.retrieve(batch.id)).processing_status == "ended"
    assert [r.custom_id async for r in await client.beta.messages.batches.results(batch.id)] == ["a"]
    for i in range(3):
        await client.beta.files.upload(file=(f"f{i}.txt", b"x", "text/plain"))
    assert [f.id async for f in client.beta.files.list()] == list(api.files)
    assert await (await client.beta.files.download(list(api.files)[0])).read() == b"x"
    skill = await client.beta.skills.create(files=[("pdf-tools.zip", b"PK")])
    versions = await client.beta.skills.versions.list(skill.id)
    await client.beta.skills.versions.delete(versions.data[0].version, skill_id=skill.id)
    await client.beta.skills.delete(skill.id)
    assert skill.id not in api.skills
    await client.close()
