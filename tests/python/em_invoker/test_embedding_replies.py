"""How every embedding reader reads a 200 reply: a reply without its list of vectors,
items whose indices cannot place them, and vectors that are not lists of numbers are the
provider's fault, named in a ProviderInternalError; items come back in input order."""

import copy
import json
import re
import subprocess
import sys
import textwrap

import pytest

from fakes.embeddings import b64, vector
from ravu_inference.em_invoker import (
    CohereEMInvoker,
    GoogleEMInvoker,
    HuggingFaceEMInvoker,
    JinaEMInvoker,
    OpenAIEMInvoker,
    VLLMEMInvoker,
    VoyageEMInvoker,
)
from ravu_inference.exceptions import ProviderInternalError

TEXTS = ["t0", "t1", "t2", "t3"]
NO_RETRY = {"max_retries": 0}
ABSENT = object()  # an item without "index"


def _items(vectors, indices, encode):
    items = []
    for v, i in zip(vectors, indices):
        item = {"object": "embedding", "embedding": encode(v)}
        if i is not ABSENT:
            item["index"] = i
        items.append(item)
    return items


def _b64(v):  # vectors go as base64 text, as asked; anything else as it is
    return b64(v) if isinstance(v, list) and v and all(type(x) is float for x in v) else v


def _same(v):
    return v


class Reader:
    """One embedding reader: how to build it on a fake server and how its reply lists items.

    `batch` readers send every text in one request and get `reply(vectors, indices)`;
    the others send one request per text and get `reply(vector)` for it. `indexed`
    readers read an "index" per item; `where(i)` is how refusals name item i. A reader
    with a `fixed` message refuses every reply with it, what was wrong being its cause."""

    def __init__(self, name, path, build, reply, where, member, batch=True, indexed=False, hyperparameters=None,
                 dialect=None, fixed=None):
        self.name, self.path, self.build, self.reply, self.where = name, path, build, reply, where
        self.member, self.batch, self.indexed, self.hyperparameters, self.dialect = (
            member, batch, indexed, hyperparameters, dialect)
        self.fixed = fixed

    def __repr__(self):
        return self.name


def voyage_context(vectors, indices):
    docs = []
    for v, i in zip(vectors, indices):
        doc = {"object": "list", "data": [{"object": "embedding", "index": 0, "embedding": _b64(v)}]}
        if i is not ABSENT:
            doc["index"] = i
        docs.append(doc)
    return {"object": "list", "data": docs, "model": "voyage-context-3", "usage": {"total_tokens": 4}}


READERS = [
    Reader("openai", "/v1/embeddings",
           lambda url: OpenAIEMInvoker("m", api_key="k", base_url=url + "/v1", retry_config=NO_RETRY),
           lambda vs, ix: {"object": "list", "data": _items(vs, ix, _b64), "model": "m",
                           "usage": {"prompt_tokens": 4, "total_tokens": 4}},
           lambda i: f"item {i} of `data`: its `embedding`", "`data`", indexed=True),
    Reader("openai-float", "/v1/embeddings",
           lambda url: OpenAIEMInvoker("m", api_key="k", base_url=url + "/v1", retry_config=NO_RETRY),
           lambda vs, ix: {"object": "list", "data": _items(vs, ix, _same), "model": "m",
                           "usage": {"prompt_tokens": 4, "total_tokens": 4}},
           lambda i: f"item {i} of `data`: its `embedding`", "`data`", indexed=True,
           hyperparameters={"encoding_format": "float"}),
    Reader("jina", "/v1/embeddings",
           lambda url: JinaEMInvoker("jina-embeddings-v3", api_key="k", base_url=url + "/v1", retry_config=NO_RETRY),
           lambda vs, ix: {"model": "jina-embeddings-v3", "object": "list", "data": _items(vs, ix, _same)},
           lambda i: f"item {i} of `data`: its `embedding`", "`data`", indexed=True, dialect="jina",
           fixed="Internal server error from the model provider. Please try again later."),
    Reader("voyage", "/v1/embeddings",
           lambda url: VoyageEMInvoker("voyage-3.5", api_key="k", model_kwargs={"base_url": url + "/v1"},
                                       retry_config=NO_RETRY),
           lambda vs, ix: {"object": "list", "data": _items(vs, ix, _b64), "model": "voyage-3.5",
                           "usage": {"total_tokens": 4}},
           lambda i: f"item {i} of `data`: its `embedding`", "`data`", indexed=True, dialect="voyage"),
    Reader("voyage-int8", "/v1/embeddings",
           lambda url: VoyageEMInvoker("voyage-3.5", api_key="k", model_kwargs={"base_url": url + "/v1"},
                                       retry_config=NO_RETRY),
           lambda vs, ix: {"object": "list", "data": _items(vs, ix, _same), "model": "voyage-3.5",
                           "usage": {"total_tokens": 4}},
           lambda i: f"item {i} of `data`: its `embedding`", "`data`", indexed=True, dialect="voyage",
           hyperparameters={"output_dtype": "int8"}),
    Reader("voyage-context", "/v1/contextualizedembeddings",
           lambda url: VoyageEMInvoker("voyage-context-3", api_key="k", model_kwargs={"base_url": url + "/v1"},
                                       retry_config=NO_RETRY),
           voyage_context, lambda i: f"item 0 of `data[{i}].data`: its `embedding`", "`data`", indexed=True,
           dialect="voyage"),
    Reader("cohere", "/v2/embed",
           lambda url: CohereEMInvoker("embed-v4.0", api_key="k", base_url=url, retry_config=NO_RETRY,
                                       default_hyperparameters={"truncate": "END"}),
           lambda vs, ix: {"id": "e", "texts": TEXTS, "embeddings": {"float": vs}, "response_type": "embeddings_by_type"},
           lambda i: f"item {i} of `embeddings.float`: it", "`embeddings.float`"),
    Reader("google", "/v1beta/models/gemini-embedding-001:batchEmbedContents",
           lambda url: GoogleEMInvoker("gemini-embedding-001", api_key="k", retry_config=NO_RETRY),
           lambda vs, ix: {"embeddings": [{"values": v} for v in vs]},
           lambda i: f"item {i} of `embeddings`: its `values`", "`embeddings`"),
    Reader("vllm", "/v1/embeddings",
           lambda url: VLLMEMInvoker("e5", url + "/v1", retry_config=NO_RETRY),
           lambda v: {"object": "list", "data": [{"object": "embedding", "index": 0, "embedding": v}]},
           lambda i: "item 0 of `data`: its `embedding`", "`data`", batch=False, dialect="vllm",
           fixed="Failed to get embedding vector from the API response."),
    Reader("huggingface", "/embed",
           lambda url: HuggingFaceEMInvoker(url + "/embed", api_key="k", retry_config=NO_RETRY),
           lambda v: v, None, "not the list of its embeddings", batch=False),
]
INDEXED = [r for r in READERS if r.indexed]


@pytest.fixture(autouse=True)
def google_at_the_fake(monkeypatch, fake_server):
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", fake_server.url)


def serve(server, reader, vectors, indices=None):
    """The reply to every request: item i of a batch gets vectors[i] (and indices[i]); a
    request of one text "t<i>" gets vectors[i]."""
    from aiohttp import web

    server.dialect = reader.dialect
    indices = list(range(len(vectors))) if indices is None else indices

    async def handle(request, recorded):
        if reader.batch:
            body = reader.reply(vectors, indices)
        else:
            i = int(re.search(r'"t(\d)"', recorded.body.decode()).group(1))
            body = reader.reply(vectors[i])
        return web.Response(body=json.dumps(body).encode(), content_type="application/json")

    server.route("POST", reader.path, handler=handle)


async def refused(server, reader):
    """The refusal's message and its cause's text ("" without one), apart."""
    with pytest.raises(ProviderInternalError) as failed:
        await reader.build(server.url).invoke(TEXTS, hyperparameters=reader.hyperparameters)
    cause = failed.value.__cause__
    return failed.value.message, "" if cause is None else str(cause)


async def refusal(server, reader):
    """What a refusal of the reply says was wrong: its message, or, for a reader that keeps
    a fixed message (which it must hold as it is), its cause."""
    message, cause = await refused(server, reader)
    if reader.fixed is None:
        return message
    assert message.split("] ", 1)[-1] == reader.fixed, message
    assert cause, message
    return cause


GOOD = [vector(i) for i in range(4)]


WRONG_SHAPES = pytest.mark.parametrize(
    "body", [{"status": "ok", "result": {"answer": "Hello"}}, {}, {"error": {"message": "over quota", "type": "gateway"}}],
    ids=["other-service", "empty-object", "gateway-error"])


# Voyage's readers once crashed on these: they are read in a child process below.
@pytest.mark.parametrize("reader", [r for r in READERS if not r.name.startswith("voyage")], ids=repr)
@WRONG_SHAPES
async def test_a_reply_without_its_list_of_vectors_is_named(fake_server, reader, body):
    fake_server.dialect = reader.dialect
    fake_server.route("POST", reader.path, json=body)
    said = await refusal(fake_server, reader)
    assert reader.member in said
    assert json.dumps(body, separators=(",", ":"))[:20] in said


@pytest.mark.parametrize("reader", READERS, ids=repr)
async def test_a_reply_nested_too_deep_is_named(fake_server, reader):
    fake_server.dialect = reader.dialect
    deep = "[" * 5000 + "]" * 5000
    fake_server.route("POST", reader.path, body=f'{{"data": [{{"index": 0, "embedding": {deep}}}]}}',
                      headers={"content-type": "application/json"})
    message, _ = await refused(fake_server, reader)
    assert "The provider sent JSON that cannot be read (JSON nested too deeply)" in message


@pytest.mark.parametrize("reader", READERS, ids=repr)
@pytest.mark.parametrize("bad, fault", [
    (None, "is null"),
    (5, "is a number"),
    ({"values": "abc"}, "is an object"),
    (["abc", "def"], "is a list holding a text at position 0"),
    ([0.5, None], "is a list holding null at position 1"),
    ([True, 0.5], "is a list holding a boolean at position 0"),
    ("ab?", "is a text"),
])
async def test_a_vector_that_is_not_numbers_is_named(fake_server, reader, bad, fault):
    serve(fake_server, reader, GOOD[:2] + [bad] + GOOD[3:])
    said = await refusal(fake_server, reader)
    if reader.name == "huggingface":  # a reply per text, which is the vector itself
        assert "not the list of its embeddings" in said or "not a rectangular array of numbers" in said
    else:
        assert f"no vector of numbers for {reader.where(2)} {fault}" in said


def spoiled(value, item):
    """`value` with every object holding the text "SPOIL" replaced by `item`."""
    if isinstance(value, dict):
        return item if "SPOIL" in value.values() else {k: spoiled(v, item) for k, v in value.items()}
    if isinstance(value, list):
        return [spoiled(v, item) for v in value]
    return value


# Readers whose items are objects holding a vector.
HOLDERS = [r for r in READERS if r.name not in ("cohere", "huggingface")]


@pytest.mark.parametrize("reader", HOLDERS, ids=repr)
@pytest.mark.parametrize("item, kind", [(5, "a number"), ("x", "a text"), ([0.5], "a list"), (None, "null")])
async def test_an_item_that_is_not_an_object_is_named(fake_server, reader, item, kind):
    reply = reader.reply
    reader = copy.copy(reader)
    reader.reply = lambda *args: spoiled(reply(*args), item)
    serve(fake_server, reader, GOOD[:2] + ["SPOIL"] + GOOD[3:])
    said = await refusal(fake_server, reader)
    assert f"no vector of numbers for {reader.where(2).split(':')[0]}: it is {kind}" in said, said


@pytest.mark.parametrize("reader", INDEXED, ids=repr)
@pytest.mark.parametrize("indices, fault", [
    ([3, 2, 2, 0], "items 1 and 2 of `data` both have `index` 2"),
    ([0, ABSENT, 2, 3], "item 1 of `data` has no `index` while item 0 has one"),
    ([0, 1, 2, 7], "item 3 of `data` has `index` 7, but 4 items are listed"),
    ([0, -1, 2, 3], "item 1 of `data` has `index` -1, but 4 items are listed"),
    ([0, "1", 2, 3], "item 1 of `data` has an `index` that is not a whole number"),
    ([0, 1.0, 2, 3], "item 1 of `data` has an `index` that is not a whole number"),
], ids=["repeated", "on-some-only", "beyond", "negative", "text", "float"])
async def test_indices_that_cannot_place_the_vectors_are_named(fake_server, reader, indices, fault):
    serve(fake_server, reader, GOOD, indices)
    said = await refusal(fake_server, reader)
    assert f"The provider's embeddings cannot be matched to the inputs: {fault}" in said


@pytest.mark.parametrize("reader", [r for r in READERS if r.batch], ids=repr)
@pytest.mark.parametrize("indexed", [True, False], ids=["indexed", "unindexed"])
async def test_items_come_back_in_input_order(fake_server, reader, indexed):
    # Listed in reverse: a full set of indices puts them back, no indices keep the list's order.
    listed = GOOD[::-1]
    if reader.name == "voyage-int8":
        listed = [[int(x * 4) for x in v] for v in listed]
    indices = [3, 2, 1, 0] if indexed else [ABSENT] * 4
    serve(fake_server, reader, listed, indices)
    got = await reader.build(fake_server.url).invoke(TEXTS, hyperparameters=reader.hyperparameters)
    assert got == (listed[::-1] if indexed and reader.indexed else listed)


@pytest.mark.parametrize("reader", [r for r in READERS if r.batch], ids=repr)
async def test_an_empty_list_is_a_count_mismatch_whatever_the_encoding(fake_server, reader):
    serve(fake_server, reader, [], [])
    message, _ = await refused(fake_server, reader)  # the count is checked after the reader
    assert "Expected 4 embedding vectors from the provider, got 0." in message


CHILD = textwrap.dedent("""
    import asyncio, json, sys
    from ravu_inference.em_invoker import VoyageEMInvoker

    async def main(url):
        seen = []
        for model, dtype, texts in [("voyage-3.5", None, ["a"]), ("voyage-3.5", "int8", ["a", "b"]),
                                    ("voyage-multimodal-3.5", None, ["a"]), ("voyage-context-3", None, ["a", "b"])]:
            em = VoyageEMInvoker(model, api_key="k", model_kwargs={"base_url": url}, retry_config={"max_retries": 0})
            try:
                await em.invoke(texts, hyperparameters={"output_dtype": dtype} if dtype else None)
                seen.append(["no error"])
            except Exception as e:
                seen.append([type(e).__name__, e.message])
        print(json.dumps(seen))

    asyncio.run(main(sys.argv[1]))
""")


@WRONG_SHAPES
def test_a_voyage_reply_without_data_is_refused_not_a_crash(threaded_server, body):
    threaded_server.dialect = "voyage"
    for path in ("/v1/embeddings", "/v1/multimodalembeddings", "/v1/contextualizedembeddings"):
        threaded_server.route("POST", path, json=body)
    out = subprocess.run([sys.executable, "-c", CHILD, threaded_server.url + "/v1"], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    start = json.dumps(body, separators=(",", ":"))
    assert json.loads(out.stdout) == [["ProviderInternalError", "[VoyageEMInvoker] The provider's reply holds no "
                                       f"`data`, the list of its embeddings: {start!r}"]] * 4
