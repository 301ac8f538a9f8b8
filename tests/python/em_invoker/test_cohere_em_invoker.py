"""CohereEMInvoker and our Cohere client against a fake /v2/embed endpoint."""

import logging

import pytest

from fakes.embeddings import PNG_BYTES, attachment, cohere_handler, recorded, vector
from ravu_inference._providers.cohere import ApiError
from ravu_inference.em_invoker import CohereEMInvoker
from ravu_inference.em_invoker.schema.cohere import CohereInputType, Key
from ravu_inference.exceptions import ProviderAuthError, ProviderInternalError, ProviderRateLimitError

PNG = attachment(PNG_BYTES, "image/png")


@pytest.fixture
def cohere(fake_server):
    fake_server.route("POST", "/v2/embed", handler=cohere_handler())

    def build(model="embed-v4.0", **kwargs):
        kwargs.setdefault("api_key", "co-key")
        return CohereEMInvoker(model, base_url=fake_server.url, **kwargs)

    return build


def test_vocabulary():
    assert CohereInputType.SEARCH_DOCUMENT == "search_document"
    assert [k.value for k in Key] == ["base_url", "image_url", "input_type", "max_retries", "model", "timeout",
                                      "truncate", "type", "url"]


@pytest.mark.parametrize(
    "content, fields",
    [
        (["a", "b"], {"texts": ["a", "b"], "images": []}),
        ([PNG], {"texts": [], "images": ["data:image/png;base64,"]}),
        (["a", PNG, "b"], {"inputs": [
            {"content": [{"type": "text", "text": "a"}]},
            {"content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,"}}]},
            {"content": [{"type": "text", "text": "b"}]}]}),
    ],
)
async def test_request_forms(fake_server, cohere, content, fields):
    em = cohere()
    assert await em.invoke(content) == [vector(i) for i in range(len(content))]
    request = fake_server.requests[-1]
    assert request.path == "/v2/embed"
    assert request.headers["Authorization"] == "Bearer co-key"
    body = request.json()

    def cut(value):  # data URLs compared by their prefix
        if isinstance(value, str) and value.startswith("data:"):
            return value[: value.index(",") + 1]
        if isinstance(value, list):
            return [cut(v) for v in value]
        if isinstance(value, dict):
            return {k: cut(v) for k, v in value.items()}
        return value

    assert cut({k: body[k] for k in fields}) == fields
    assert body["model"] == "embed-v4.0" and body["input_type"] == "search_document"


async def test_input_type_replaces_the_callers_and_keeps_their_mapping(fake_server, cohere):
    em = cohere(input_type="search_query", default_hyperparameters={"truncate": "END"})
    mine = {"input_type": "classification", "output_dimension": 3, "truncate": "NONE"}
    await em.invoke("a", hyperparameters=mine)
    assert mine["input_type"] == "classification"
    body = fake_server.requests[-1].json()
    assert list(body) == ["texts", "images", "model", "input_type", "output_dimension", "truncate"]
    assert body["input_type"] == "search_query"


@pytest.mark.parametrize(
    "model, content, error, message",
    [
        ("embed-english-v2.0", [PNG], ValueError, "The 'embed-english-v2.0' model does not support attachments."),
        ("embed-v4.0 ", [PNG], ValueError, "does not support attachments"),
        ("embed-v4.0", ["a"], ValueError, "Hyperparameter 'texts' is not allowed"),
        ("embed-v4.0", [attachment(b"ID3", "audio/mpeg")], ValueError, "Unsupported attachment type: audio"),
    ],
)
async def test_refusals_send_nothing(fake_server, cohere, model, content, error, message):
    hyperparameters = {"texts": []} if "texts" in message else None
    with pytest.raises(error, match=message):
        await cohere(model).invoke(content, hyperparameters=hyperparameters)
    assert fake_server.requests == []


async def test_truncation_warning_unless_asked(cohere, caplog):
    with caplog.at_level(logging.WARNING):
        await cohere().invoke("a")
        await cohere().invoke("a", hyperparameters={"truncate": "END"})
        await cohere(truncation_config={"max_length": 10}).invoke("a")
    warnings = [r for r in caplog.records if "Auto truncation (END) is deprecated" in r.getMessage()]
    assert len(warnings) == 1
    assert warnings[0].getMessage().endswith("instead of being silently truncated.")


@pytest.mark.parametrize(
    "status, error", [(401, ProviderAuthError), (429, ProviderRateLimitError), (500, ProviderInternalError)]
)
async def test_statuses(fake_server, status, error):
    fake_server.route("POST", "/v2/embed", status=status, json={"message": "no"})
    em = CohereEMInvoker("embed-v4.0", api_key="k", base_url=fake_server.url, retry_config={"max_retries": 0})
    with pytest.raises(error):
        await em.invoke("a")


@pytest.mark.parametrize(
    "env, sent",
    [({"CO_API_KEY": "one", "COHERE_API_KEY": "two"}, "one"), ({"COHERE_API_KEY": "two"}, "two")],
)
async def test_key_fallbacks(fake_server, cohere, monkeypatch, env, sent):
    for name in ("CO_API_KEY", "COHERE_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    await cohere(api_key=None).invoke("a")
    assert fake_server.requests[-1].headers["Authorization"] == f"Bearer {sent}"


def test_missing_key_is_the_librarys_error(monkeypatch):
    for name in ("CO_API_KEY", "COHERE_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    with pytest.raises(ApiError, match="The client must be instantiated be either passing in token"):
        CohereEMInvoker("embed-v4.0")


async def test_model_kwargs_and_release(fake_server, cohere):
    options = {"client_name": "app", "timeout": 1.0, "base_url": "http://nowhere"}
    em = cohere(model_kwargs=options, retry_config={"timeout": 7.0})
    assert options == {"client_name": "app", "timeout": 1.0, "base_url": "http://nowhere"}
    await em.invoke("a")
    assert fake_server.requests[-1].headers["X-Client-Name"] == "app"
    first = em.client
    await em.release_resources()
    assert first.is_closed() and not em.client.is_closed()
    assert await em.invoke("b") == vector(0)
    with pytest.raises(TypeError, match="api_key"):
        cohere(model_kwargs={"api_key": "x"})


async def test_recorded_reply_and_real_package(fake_server):
    import cohere

    reply = recorded("cohere-embed/cohere-embedding.json")
    fake_server.route("POST", "/v2/embed", json=reply)
    ours = await CohereEMInvoker("embed-v4.0", api_key="k", base_url=fake_server.url).invoke(reply["texts"])
    assert ours == reply["embeddings"]["float"]
    real = cohere.AsyncClientV2(api_key="k", base_url=fake_server.url)
    theirs = await real.embed(texts=reply["texts"], images=[], model="embed-v4.0", input_type="search_document")
    assert theirs.embeddings.float_ == ours
    assert fake_server.requests[0].json() == fake_server.requests[1].json()
