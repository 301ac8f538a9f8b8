"""HuggingFaceEMInvoker and our inference client against a fake feature-extraction
server: a Text Embeddings Inference URL as the model, or the hf-inference route."""

import asyncio

import pytest

from fakes.embeddings import hf_handler, vector
from ravu_inference.em_invoker import HuggingFaceEMInvoker
from ravu_inference.exceptions import ProviderAuthError, ProviderInternalError, ProviderRateLimitError


def tei(server, **kwargs):
    kwargs.setdefault("api_key", "hf-key")
    return HuggingFaceEMInvoker(server.url + "/embed", **kwargs)


async def test_one_request_per_text_in_order(fake_server):
    delays = iter([0.05, 0.0, 0.02])

    async def handler(request, recorded):
        await asyncio.sleep(next(delays))
        return await hf_handler()(request, recorded)

    fake_server.route("POST", "/embed", handler=handler)
    em = tei(fake_server, default_hyperparameters={"normalize": True, "truncate": None})
    assert await em.invoke(["a", "bb", "ccc"]) == [vector(1), vector(2), vector(3)]
    bodies = sorted((r.json() for r in fake_server.requests), key=lambda b: b["inputs"])
    assert bodies == [{"inputs": t, "normalize": True} for t in ("a", "bb", "ccc")]
    assert all(r.headers["Authorization"] == "Bearer hf-key" for r in fake_server.requests)


@pytest.mark.parametrize("shape, ok", [("row", True), ("matrix", True), ("tokens", False)])
async def test_result_shapes(fake_server, shape, ok):
    fake_server.route("POST", "/embed", handler=hf_handler(shape=shape))
    call = tei(fake_server, retry_config={"max_retries": 0}).invoke("ab")
    if ok:
        assert await call == vector(2)
    else:
        with pytest.raises(ProviderInternalError, match="one embedding vector per text"):
            await call


class ListOnly:
    """An array-like result with `tolist` and no `shape`."""

    def __init__(self, values):
        self.values = values

    def tolist(self):
        return self.values


@pytest.mark.parametrize("values, ok", [
    ([0.5, 1.5], True), ([[0.5, 1.5]], True), ([[0.5], [1.5]], False), ([[[0.5, 1.5]]], False),
])
async def test_replaced_client_result_without_shape(fake_server, values, ok):
    em = tei(fake_server, retry_config={"max_retries": 0})

    class Client:
        async def feature_extraction(self, text, **kwargs):
            return ListOnly(values)

    em._client = Client()
    if ok:
        assert await em.invoke(["a", "b"]) == [[0.5, 1.5]] * 2
    else:
        with pytest.raises(ProviderInternalError, match="one embedding vector per text"):
            await em.invoke("a")
    assert fake_server.requests == []


async def test_hf_inference_route_is_a_module_setting(fake_server, monkeypatch):
    import ravu_inference._providers.huggingface_client as client

    monkeypatch.setattr(client, "HF_ROUTER_URL", fake_server.url)
    path = "/hf-inference/models/sentence-transformers/all-MiniLM-L6-v2/pipeline/feature-extraction"
    fake_server.route("POST", path, handler=hf_handler())
    monkeypatch.setenv("HF_TOKEN", "env-token")
    em = HuggingFaceEMInvoker("sentence-transformers/all-MiniLM-L6-v2", api_key="",
                              model_kwargs={"provider": "hf-inference"})
    assert em.model_id == "huggingface/sentence-transformers/all-MiniLM-L6-v2"
    assert await em.invoke("x") == vector(1)
    assert fake_server.requests[-1].headers["Authorization"] == "Bearer env-token"


@pytest.mark.parametrize(
    "status, error", [(401, ProviderAuthError), (429, ProviderRateLimitError), (500, ProviderInternalError)]
)
async def test_statuses(fake_server, status, error):
    fake_server.route("POST", "/embed", status=status, json={"error": "no"})
    with pytest.raises(error):
        await tei(fake_server, retry_config={"max_retries": 0}).invoke("a")


def test_construction_refusals(fake_server, monkeypatch):
    monkeypatch.setenv("HF_TOKEN", "")
    with pytest.raises(ValueError, match="If `api_key` is not provided, the `HF_TOKEN` environment variable"):
        HuggingFaceEMInvoker("m")
    with pytest.raises(ValueError, match="'together'"):
        HuggingFaceEMInvoker("m", api_key="k", model_kwargs={"provider": "together"})
    with pytest.raises(TypeError, match="'model'"):
        HuggingFaceEMInvoker("m", api_key="k", model_kwargs={"model": "other"})


async def test_text_hyperparameter_refused_and_release_closes(fake_server):
    fake_server.route("POST", "/embed", handler=hf_handler())
    em = tei(fake_server)
    with pytest.raises(ValueError, match="Hyperparameter 'text' is not allowed"):
        await em.invoke("a", hyperparameters={"text": "b"})
    assert fake_server.requests == []
    await em.release_resources()
    with pytest.raises(Exception, match="closed"):
        await em.invoke("a", hyperparameters={})


async def test_real_package_gets_the_same_vectors(fake_server):
    from huggingface_hub import AsyncInferenceClient

    fake_server.route("POST", "/embed", handler=hf_handler(shape="matrix"))
    async with AsyncInferenceClient(model=fake_server.url + "/embed", token="hf-key") as real:
        theirs = await real.feature_extraction("abc", normalize=True)
    from ravu_inference._providers.huggingface_client import AsyncInferenceClient as Ours

    mine = await Ours(model=fake_server.url + "/embed", token="hf-key").feature_extraction("abc", normalize=True)
    assert mine.shape == theirs.shape == (1, 3)
    assert mine.tolist() == theirs.tolist()
    assert fake_server.requests[0].json() == fake_server.requests[1].json()
