"""GoogleEMInvoker on our Google Gen AI client against fake Gemini API and Vertex AI
embedding endpoints."""

import base64

import pytest

from fakes.embeddings import PNG_BYTES, attachment, gemini_handler, vector
from ravu_inference.em_invoker import GoogleEMInvoker
from ravu_inference.exceptions import ProviderAuthError, ProviderInternalError, ProviderRateLimitError
from ravu_inference.schema import URLAttachment

PNG = attachment(PNG_BYTES, "image/png")


@pytest.fixture(autouse=True)
def environment(monkeypatch, fake_server):
    for name in ("GOOGLE_API_KEY", "GEMINI_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_CLOUD_PROJECT"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", fake_server.url)
    monkeypatch.setenv("GOOGLE_VERTEX_BASE_URL", fake_server.url)


def route(server, model):
    server.route("POST", f"/v1beta/models/{model}:batchEmbedContents", handler=gemini_handler())


async def test_gemini_request(fake_server):
    route(fake_server, "gemini-embedding-001")
    em = GoogleEMInvoker("gemini-embedding-001", api_key="g-key")
    config = {"task_type": "retrieval_document", "title": "T", "output_dimensionality": 3}
    assert await em.invoke(["a", "b"], hyperparameters=config) == [vector(0), vector(1)]
    request = fake_server.requests[-1]
    assert request.headers["x-goog-api-key"] == "g-key"
    first = {"model": "models/gemini-embedding-001", "content": {"parts": [{"text": "a"}], "role": "user"},
             "taskType": "RETRIEVAL_DOCUMENT", "title": "T", "outputDimensionality": 3}
    assert request.json()["requests"][0] == first
    assert len(request.json()["requests"]) == 2


async def test_nested_contents_one_vector_each(fake_server):
    route(fake_server, "gemini-embedding-2-preview")
    em = GoogleEMInvoker("gemini-embedding-2-preview", api_key="k")
    assert await em.invoke(["a", ("b", PNG)]) == [vector(0), vector(1)]
    requests = fake_server.requests[-1].json()["requests"]
    assert [len(r["content"]["parts"]) for r in requests] == [1, 2]
    image = requests[1]["content"]["parts"][1]["inlineData"]
    assert image["mimeType"] == "image/png"
    assert base64.urlsafe_b64decode(image["data"]) == PNG_BYTES


@pytest.mark.parametrize(
    "model, content, kwargs, message",
    [
        ("gemini-embedding-001", ["a", ("b", PNG)], {}, "mixed modalities"),
        ("Gemini-embedding-2", [("b", PNG)], {}, "mixed modalities"),
        ("gemini-embedding-001", [URLAttachment(url="https://x/i.png", mime_type="image/png")], {},
         "`URLAttachment` is not supported."),
        ("text-embedding-005", [PNG], {"model_kwargs": {"vertexai": True}}, "embeds texts only on Vertex AI"),
    ],
)
async def test_refusals_send_nothing(fake_server, model, content, kwargs, message):
    with pytest.raises(ValueError, match=message):
        await GoogleEMInvoker(model, api_key="k", **kwargs).invoke(content)
    assert fake_server.requests == []


async def test_fuser_flattens_for_any_model(fake_server):
    route(fake_server, "gemini-embedding-001")
    em = GoogleEMInvoker("gemini-embedding-001", api_key="k", vector_fuser="sum")
    assert len(await em.invoke(["a", ("b", PNG)])) == 2
    assert len(fake_server.requests[-1].json()["requests"]) == 3


def test_client_params_and_provider_name():
    em = GoogleEMInvoker("m", api_key="arg", model_kwargs={"api_key": "kw", "http_options": {"base_url": "x"}})
    assert em.client_params == {"api_key": "arg", "http_options": {"timeout": 30000.0}}
    assert em._get_otel_provider_name() == "gcp.gen_ai"
    assert GoogleEMInvoker("m", retry_config={"timeout": 0})._get_otel_provider_name() == "gcp.gen_ai"
    assert GoogleEMInvoker("m", retry_config={"timeout": 0}).client_params["http_options"] == {"timeout": None}
    assert GoogleEMInvoker("m", model_kwargs={"vertexai": True})._get_otel_provider_name() == "gcp.vertex_ai"
    with pytest.raises(ValueError, match="Only one of `api_key`, `credentials_path`, or `credentials_info`"):
        GoogleEMInvoker("m", api_key="k", credentials_info={"type": "service_account"})


async def test_vertex_predict_route(fake_server):
    async def handler(request, recorded):
        from aiohttp import web

        instances = recorded.json()["instances"]
        return web.json_response({"predictions": [{"embeddings": {"values": vector(i), "statistics": {}}}
                                                  for i in range(len(instances))]})

    fake_server.route("POST", "/v1beta1/publishers/google/models/text-embedding-005:predict", handler=handler)
    em = GoogleEMInvoker("text-embedding-005", api_key="k", model_kwargs={"vertexai": True})
    vectors = await em.invoke(["a", "b"], hyperparameters={"task_type": "RETRIEVAL_QUERY", "output_dimensionality": 3})
    assert vectors == [vector(0), vector(1)]
    assert fake_server.requests[-1].json() == {
        "instances": [{"content": "a", "task_type": "RETRIEVAL_QUERY"}, {"content": "b", "task_type": "RETRIEVAL_QUERY"}],
        "parameters": {"outputDimensionality": 3}}


@pytest.mark.parametrize(
    "status, error", [(401, ProviderAuthError), (429, ProviderRateLimitError), (500, ProviderInternalError)]
)
async def test_statuses(fake_server, status, error):
    fake_server.route("POST", "/v1beta/models/m:batchEmbedContents", status=status,
                      json={"error": {"code": status, "message": "no", "status": "X"}})
    with pytest.raises(error):
        await GoogleEMInvoker("m", api_key="k", retry_config={"max_retries": 0}).invoke("a")


async def test_missing_key_surfaces_at_the_call(fake_server):
    with pytest.raises(Exception, match="No API key was provided"):
        await GoogleEMInvoker("m", retry_config={"max_retries": 0}).invoke("a")
    assert fake_server.requests == []


async def test_vertex_gemini_one_request_per_content(fake_server):
    async def handler(request, recorded):
        from aiohttp import web

        parts = recorded.json()["content"]["parts"]
        return web.json_response({"embedding": {"values": vector(len(parts))}})

    fake_server.route("POST", "/v1beta1/publishers/google/models/gemini-embedding-2:embedContent", handler=handler)
    em = GoogleEMInvoker("gemini-embedding-2", api_key="k", model_kwargs={"vertexai": True})
    assert await em.invoke(["a", ("b", PNG)], hyperparameters={"title": "T"}) == [vector(1), vector(2)]
    assert [r.json()["title"] for r in fake_server.requests] == ["T", "T"]
    assert em._get_otel_provider_name() == "gcp.vertex_ai"
