"""OpenAIEMInvoker and AzureOpenAIEMInvoker against a fake OpenAI embeddings endpoint."""

import httpx
import pytest

from fakes.embeddings import b64, openai_handler, route_openai, vector
from ravu_inference.em_invoker import AzureOpenAIEMInvoker, OpenAIEMInvoker
from ravu_inference.em_invoker.schema.openai import Key
from ravu_inference.exceptions import (
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderRateLimitError,
)
from ravu_inference.schema import ClientConfig, ClientLifecycle


def invoker(server, **kwargs):
    return OpenAIEMInvoker("text-embedding-3-small", api_key="sk-test", base_url=server.url + "/v1", **kwargs)


def test_vocabulary_and_model_id():
    assert [Key.API_KEY, Key.BASE_URL, Key.MAX_RETRIES, Key.MODEL, Key.TIMEOUT] == [
        "api_key", "base_url", "max_retries", "model", "timeout"]
    default = OpenAIEMInvoker("m", api_key="k", base_url="https://api.openai.com/v1/")
    assert default.model_id == "openai/m"
    other = OpenAIEMInvoker("m", api_key="k", base_url="http://tei:8080/v1/")
    assert other.model_id == "openai/http://tei:8080/v1/:m"
    assert issubclass(OpenAIEMInvoker, AzureOpenAIEMInvoker.__mro__[1])
    assert [c.__name__ for c in OpenAIEMInvoker.__mro__[1:3]] == ["BaseEMInvoker", "PersistentClientMixin"]


def test_client_kwargs_fixed_over_model_kwargs():
    em = OpenAIEMInvoker("m", api_key="k", base_url="http://h/v1", retry_config={"timeout": 5.0},
                         model_kwargs={"api_key": "x", "base_url": "y", "timeout": 1, "max_retries": 9,
                                       "default_headers": {"X-A": "1"}})
    assert em.client_kwargs == {"api_key": "k", "base_url": "http://h/v1", "timeout": 5.0, "max_retries": 0,
                                "default_headers": {"X-A": "1"}}
    assert OpenAIEMInvoker("m", api_key="k").client_kwargs["timeout"] == 30.0


@pytest.mark.parametrize("lifecycle", [ClientLifecycle.EPHEMERAL, ClientLifecycle.PERSISTENT])
async def test_list_and_single_input_base64_decoded(fake_server, lifecycle):
    route_openai(fake_server, reverse=True)
    em = invoker(fake_server, client_config=ClientConfig(lifecycle=lifecycle))
    assert await em.invoke(["a", "b", "c"]) == [vector(0), vector(1), vector(2)]
    assert await em.invoke("solo") == vector(0)
    request = fake_server.requests[0]
    assert request.path == "/v1/embeddings"
    assert request.headers["Authorization"] == "Bearer sk-test"
    assert list(request.json()) == ["model", "input", "encoding_format"]
    assert request.json() == {"model": "text-embedding-3-small", "input": ["a", "b", "c"], "encoding_format": "base64"}
    await em.release_resources()


@pytest.mark.parametrize(
    "defaults, call, sent",
    [
        ({"dimensions": 2}, None, {"dimensions": 2, "encoding_format": "base64"}),
        ({"dimensions": 2}, {}, {"encoding_format": "base64"}),
        (None, {"encoding_format": "float", "user": "u", "dimensions": 8},
         {"user": "u", "encoding_format": "float", "dimensions": 8}),
    ],
)
async def test_hyperparameters_replace_defaults(fake_server, defaults, call, sent):
    route_openai(fake_server)
    em = invoker(fake_server, default_hyperparameters=defaults)
    assert await em.invoke(["a", "b"], hyperparameters=call) == [vector(0), vector(1)]
    body = fake_server.requests[-1].json()
    assert {k: v for k, v in body.items() if k not in ("model", "input")} == sent
    assert list(body)[:2] == ["model", "input"]


async def test_caller_format_left_as_received(fake_server):
    route_openai(fake_server)
    em = invoker(fake_server)
    fake_server.reset()
    fake_server.route("POST", "/v1/embeddings", json={"data": [{"index": 0, "embedding": b64([1.0])}]})
    assert await em.invoke("a", hyperparameters={"encoding_format": "base64"}) == b64([1.0])


@pytest.mark.parametrize("key", ["input", "model"])
async def test_content_keys_refused_before_any_request(fake_server, key):
    route_openai(fake_server)
    with pytest.raises(ValueError, match=f"Hyperparameter '{key}' is not allowed: it is set by the invoker."):
        await invoker(fake_server).invoke("a", hyperparameters={key: "x"})
    assert fake_server.requests == []


@pytest.mark.parametrize("content", [["a", ("b", "c")], [("a",)]])
async def test_tuples_need_a_fuser(fake_server, content):
    route_openai(fake_server)
    with pytest.raises(ValueError, match="mixed modalities"):
        await invoker(fake_server).invoke(content)
    fused = invoker(fake_server, vector_fuser="sum")
    result = await fused.invoke(content)
    assert len(result) == len(content)


async def test_short_and_unindexed_replies(fake_server):
    fake_server.route("POST", "/v1/embeddings", handler=openai_handler(drop=1))
    with pytest.raises(ProviderInternalError, match="Expected 2 embedding vectors"):
        await invoker(fake_server).invoke(["a", "b"])
    fake_server.reset()
    fake_server.route("POST", "/v1/embeddings", handler=openai_handler(reverse=True, index=False))
    assert await invoker(fake_server).invoke(["a", "b"]) == [vector(1), vector(0)]


@pytest.mark.parametrize(
    "status, error",
    [(401, ProviderAuthError), (429, ProviderRateLimitError), (500, ProviderInternalError)],
)
async def test_statuses_classified(fake_server, status, error):
    fake_server.route("POST", "/v1/embeddings", status=status, json={"error": {"message": "no", "type": "x"}})
    with pytest.raises(error):
        await invoker(fake_server, retry_config={"max_retries": 0}).invoke("a")


async def test_caller_httpx_client_used_and_left_open(fake_server):
    route_openai(fake_server)
    async with httpx.AsyncClient() as http:
        em = invoker(fake_server, client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT, http_client=http))
        assert await em.invoke(["a"]) == [vector(0)]
        await em.release_resources()
        assert not http.is_closed
    assert len(fake_server.requests) == 1


async def test_real_openai_package_gets_same_vectors(fake_server):
    import openai

    route_openai(fake_server, reverse=True)
    async with openai.AsyncOpenAI(api_key="sk-test", base_url=fake_server.url + "/v1") as real:
        theirs = await real.embeddings.create(input=["a", "b"], model="text-embedding-3-small")
    ours = await invoker(fake_server).invoke(["a", "b"])
    assert ours == [d.embedding for d in sorted(theirs.data, key=lambda d: d.index)]
    assert fake_server.requests[0].json() == fake_server.requests[1].json()


async def test_our_client_reply_reads_like_the_library(fake_server):
    from ravu_inference._providers.openai_client import AsyncOpenAI

    route_openai(fake_server)
    async with AsyncOpenAI(api_key="k", base_url=fake_server.url + "/v1") as client:
        reply = await client.embeddings.create(input=["a", "b"], model="m", dimensions=3, user="u")
        assert [d.embedding for d in reply.data] == [vector(0), vector(1)]
        assert reply.usage.total_tokens == 2 and reply.model == "m"
        assert reply.model_dump()["data"][1]["embedding"] == vector(1)
        assert list(fake_server.requests[-1].json()) == ["model", "input", "user", "dimensions", "encoding_format"]
        with pytest.raises(TypeError, match="missing required keyword argument: 'input'"):
            client.embeddings.create(model="m")


# --- Azure OpenAI ---------------------------------------------------------------------


def azure(server, **kwargs):
    return AzureOpenAIEMInvoker(server.url + "/openai/v1", "my-deployment", **kwargs)


async def test_azure_request_and_key_fallback(fake_server, monkeypatch):
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "env-key")
    route_openai(fake_server, path="/openai/v1/embeddings")
    em = azure(fake_server, api_key="")
    assert em.model_id == f"azure-openai/{fake_server.url}/openai/v1:my-deployment"
    assert await em.invoke(["a", "b"]) == [vector(0), vector(1)]
    request = fake_server.requests[-1]
    assert request.json()["model"] == "my-deployment"
    assert request.headers["Authorization"] == "Bearer env-key"
    assert em._get_otel_provider_name() == "azure.ai.openai"
    assert list(em.client_kwargs)[:2] == ["base_url", "api_key"]


@pytest.mark.parametrize(
    "endpoint", ["https://r.openai.azure.com/openai/v1/", "https://user:pw@r.openai.azure.com/openai/v1?k=secret"]
)
def test_azure_endpoint_refused_without_secrets(monkeypatch, endpoint):
    with pytest.raises(ProviderInvalidArgsError, match="must end with '/openai/v1'") as caught:
        AzureOpenAIEMInvoker(endpoint, "d", api_key="k")
    assert "secret" not in str(caught.value) and "pw" not in str(caught.value)


def test_azure_missing_key_comes_first(monkeypatch):
    monkeypatch.delenv("AZURE_OPENAI_API_KEY", raising=False)
    with pytest.raises(ValueError, match="If `api_key` is not provided, the `AZURE_OPENAI_API_KEY` environment"):
        AzureOpenAIEMInvoker("https://bad", "d")
