"""VoyageEMInvoker and our Voyage client against fake Voyage endpoints, in its three modes."""

import pytest

from fakes.embeddings import PNG_BYTES, attachment, vector, voyage_handler
from ravu_inference.em_invoker import VoyageEMInvoker
from ravu_inference.em_invoker.schema.voyage import EmbedMode, VoyageInputType
from ravu_inference.em_invoker.voyage_em_invoker import EMBED_METHOD_MAP
from ravu_inference.exceptions import (
    ProviderAuthError,
    ProviderInternalError,
    ProviderInvalidArgsError,
    ProviderRateLimitError,
)
from ravu_inference.schema import URLAttachment

pytestmark = pytest.mark.dialect("voyage")  # the fake stands for Voyage

PNG = attachment(PNG_BYTES, "image/png")
MP4 = attachment(b"\0\0\0\x18ftypmp42", "video/mp4")


@pytest.fixture
def voyage(fake_server):
    for path in ("/v1/embeddings", "/v1/multimodalembeddings", "/v1/contextualizedembeddings"):
        fake_server.route("POST", path, handler=voyage_handler())

    def build(model="voyage-3.5-lite", **kwargs):
        kwargs.setdefault("api_key", "vo-key")
        kwargs.setdefault("model_kwargs", {"base_url": fake_server.url + "/v1"})
        return VoyageEMInvoker(model, **kwargs)

    return build


def test_modes():
    assert EMBED_METHOD_MAP == {EmbedMode.STANDARD: "embed", EmbedMode.MULTIMODAL: "multimodal_embed",
                                EmbedMode.CONTEXT: "contextualized_embed"}
    cases = {"voyage-multimodal-3.5": (EmbedMode.MULTIMODAL, True), "voyage-context-3": (EmbedMode.CONTEXT, False),
             "voyage-4": (EmbedMode.STANDARD, False), "Voyage-multimodal-3": (EmbedMode.STANDARD, False)}
    for name, (mode, mixes) in cases.items():
        em = VoyageEMInvoker(name, api_key="k")
        assert (em._embed_mode, em._mix_modalities) == (mode, mixes)
    assert VoyageEMInvoker("voyage-context-3", api_key="k")._supported_attachments == set()


async def test_standard_mode(fake_server, voyage):
    em = voyage(model_kwargs={"base_url": fake_server.url + "/v1", "timeout": 5, "max_retries": 3})
    assert em.client.timeout == 30.0 and em.client.max_retries == 0
    assert await em.invoke(["a", "b"]) == [vector(0), vector(1)]
    request = fake_server.requests[-1]
    assert request.path == "/v1/embeddings"
    assert request.headers["Authorization"] == "Bearer vo-key"
    assert request.json() == {"input": ["a", "b"], "model": "voyage-3.5-lite", "input_type": "query",
                              "truncation": True, "output_dtype": None, "output_dimension": None,
                              "encoding_format": "base64"}


async def test_multimodal_mode(fake_server, voyage):
    em = voyage("voyage-multimodal-3.5", input_type=None)
    url = URLAttachment(url="https://x/clip.mp4", mime_type="video/mp4")
    assert await em.invoke(["hi", ("look", PNG), MP4, url]) == [vector(i) for i in range(4)]
    body = fake_server.requests[-1].json()
    assert fake_server.requests[-1].path == "/v1/multimodalembeddings"
    assert body["input_type"] is None
    inputs = body["inputs"]
    assert inputs[0] == {"content": [{"type": "text", "text": "hi"}]}
    assert inputs[1]["content"][0] == {"type": "text", "text": "look"}
    assert inputs[1]["content"][1]["image_base64"].startswith("data:image/png;base64,")
    assert inputs[2]["content"][0]["type"] == "video_base64"
    assert inputs[2]["content"][0]["video_base64"].startswith("data:video/mp4;base64,")
    assert inputs[3] == {"content": [{"type": "video_url", "video_url": "https://x/clip.mp4"}]}


async def test_multimodal_with_fuser_splits_the_tuple(fake_server, voyage):
    em = voyage("voyage-multimodal-3.5", vector_fuser="sum")
    assert len(await em.invoke([("look", PNG)])) == 1
    assert len(fake_server.requests[-1].json()["inputs"]) == 2


async def test_contextualized_mode(fake_server, voyage):
    em = voyage("voyage-context-3", input_type=VoyageInputType.DOCUMENT)
    vectors = await em.invoke(["a", "b"], hyperparameters={"enable_auto_chunking": False})
    assert vectors == [vector(0), vector(10)]
    body = fake_server.requests[-1].json()
    assert fake_server.requests[-1].path == "/v1/contextualizedembeddings"
    assert body["inputs"] == [["a"], ["b"]] and body["input_type"] == "document"
    assert "enable_auto_chunking" not in body


@pytest.mark.parametrize(
    "model, content, hyperparameters, error, message",
    [
        ("voyage-4", [PNG], None, ValueError, "The 'voyage-4' model does not support attachments."),
        ("voyage-4", [URLAttachment(url="https://x/i.png", mime_type="image/png")], None, ValueError,
         "does not support attachments"),
        ("voyage-context-3", [PNG], None, ValueError, "does not support attachments"),
        ("voyage-context-3", ["a"], {"enable_auto_chunking": True}, ProviderInvalidArgsError,
         "'enable_auto_chunking' is not supported. Please chunk the content before invocation instead."),
        ("voyage-4", ["a"], {"inputs": []}, ValueError, "Hyperparameter 'inputs' is not allowed"),
    ],
)
async def test_refusals_send_nothing(fake_server, voyage, model, content, hyperparameters, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        await voyage(model).invoke(content, hyperparameters=hyperparameters)
    assert fake_server.requests == []


@pytest.mark.parametrize(
    "status, error", [(401, ProviderAuthError), (429, ProviderRateLimitError), (500, ProviderInternalError)]
)
async def test_statuses(fake_server, status, error):
    fake_server.route("POST", "/v1/embeddings", status=status, json={"detail": "no"})
    em = VoyageEMInvoker("voyage-4", api_key="k", model_kwargs={"base_url": fake_server.url + "/v1"},
                         retry_config={"max_retries": 0})
    with pytest.raises(error):
        await em.invoke("a")


async def test_key_fallback_and_release(fake_server, voyage, monkeypatch):
    monkeypatch.setenv("VOYAGE_API_KEY", "from-env")
    em = voyage(api_key="")
    await em.invoke("a")
    assert fake_server.requests[-1].headers["Authorization"] == "Bearer from-env"
    first = em.client
    await em.release_resources()
    assert first.is_closed() and await em.invoke("b") == vector(0)
    monkeypatch.delenv("VOYAGE_API_KEY")
    with pytest.raises(ValueError, match="If `api_key` is not provided, the `VOYAGE_API_KEY` environment"):
        VoyageEMInvoker("voyage-4")
    with pytest.raises(ValueError):
        VoyageEMInvoker("voyage-4", api_key="k", input_type="sideways")


@pytest.mark.parametrize("dtype, expected", [(None, [vector(0), vector(1)]), ("int8", None)])
async def test_real_package_gets_the_same_vectors(fake_server, voyage, dtype, expected):
    import voyageai

    real = voyageai.AsyncClient(api_key="vo-key", base_url=fake_server.url + "/v1")
    ours = voyage().client
    kwargs = {"model": "voyage-4", "output_dtype": dtype}
    if dtype == "int8":
        fake_server.reset()
        fake_server.route("POST", "/v1/embeddings", json={"data": [{"index": 0, "embedding": "AP9/gA=="}],
                                                           "usage": {"total_tokens": 1}})
        expected = [[0, -1, 127, -128]]
    theirs = await real.embed(["a", "b"], **kwargs)
    mine = await ours.embed(["a", "b"], **kwargs)
    assert theirs.embeddings == mine.embeddings == expected
    assert mine.total_tokens == theirs.total_tokens
    assert fake_server.requests[0].json() == fake_server.requests[1].json()
