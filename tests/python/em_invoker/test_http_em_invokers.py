"""JinaEMInvoker and VLLMEMInvoker: plain HTTP through our client (or a caller's httpx
client) against fake embedding endpoints."""

import asyncio

import httpx
import pytest

from fakes.embeddings import PNG_BYTES, attachment, openai_handler, route_openai, vector
from ravu_inference.em_invoker import JinaEMInvoker, VLLMEMInvoker
from ravu_inference.em_invoker.jina_em_invoker import MULTIMODAL_MODELS
from ravu_inference.exceptions import (
    ProviderAuthError,
    ProviderInternalError,
    ProviderOverloadedError,
    ProviderRateLimitError,
)
from ravu_inference.schema import URLAttachment

PNG = attachment(PNG_BYTES, "image/png")
WAV = attachment(b"RIFF0000WAVE", "audio/wav")
VIDEO = attachment(b"\0\0\0\x18ftypmp42", "video/mp4")


def jina(server, model="jina-clip-v2", **kwargs):
    server.dialect = "jina"
    return JinaEMInvoker(model, api_key="jk", base_url=server.url + "/v1", **kwargs)


def vllm(server, **kwargs):
    server.dialect = "vllm"
    return VLLMEMInvoker("e5", server.url + "/v1", **kwargs)


# --- Jina -------------------------------------------------------------------------------


async def test_jina_request_form_and_order(fake_server):
    route_openai(fake_server, reverse=True)
    em = jina(fake_server, model_kwargs={"late_chunking": True, "task": "k"})
    assert await em.invoke(["Hi there!", PNG], hyperparameters={"task": "h", "model": "other"}) == [vector(0), vector(1)]
    request = fake_server.requests[-1]
    assert request.path == "/v1/embeddings"
    assert request.headers["Authorization"] == "Bearer jk"
    body = request.json()
    assert list(body) == ["model", "input", "task", "late_chunking"]
    assert body["model"] == "other" and body["task"] == "k"
    assert body["input"][0] == {"text": "Hi there!"}
    assert body["input"][1]["image"].startswith("data:image/png;base64,")
    assert {"jina-clip-v1", "jina-clip-v2", "jina-embeddings-v4"} == set(MULTIMODAL_MODELS)


@pytest.mark.parametrize(
    "model, content, message",
    [
        ("jina-embeddings-v3", ["a", PNG], "The 'jina-embeddings-v3' model does not support attachments."),
        ("Jina-CLIP-v2", [PNG], "The 'Jina-CLIP-v2' model does not support attachments."),
        ("jina-clip-v2", [URLAttachment(url="https://x/y.png", mime_type="image/png")], "`URLAttachment` is not supported."),
        ("jina-clip-v2", [WAV], "Unsupported attachment type: audio"),
    ],
)
async def test_jina_refusals_send_nothing(fake_server, model, content, message):
    route_openai(fake_server)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        await jina(fake_server, model=model).invoke(content)
    assert fake_server.requests == []


async def test_jina_input_key_refused(fake_server):
    with pytest.raises(ValueError, match="Hyperparameter 'input' is not allowed"):
        jina(fake_server, model_kwargs={"input": []})
    with pytest.raises(ValueError, match="Hyperparameter 'input' is not allowed"):
        await jina(fake_server).invoke("a", hyperparameters={"input": []})


@pytest.mark.parametrize(
    "item, expected",
    [
        ({"embedding": [0.1, 0.2]}, [0.1, 0.2]),
        ({"embedding": [], "embeddings": [[1.0], [2.0]]}, [[1.0], [2.0]]),
        ({"object": "embedding"}, ProviderInternalError),
    ],
)
async def test_jina_reply_items(fake_server, item, expected):
    fake_server.route("POST", "/v1/embeddings", json={"data": [item]})
    call = jina(fake_server, retry_config={"max_retries": 0}).invoke("a")
    if isinstance(expected, type):
        with pytest.raises(expected):
            await call
    else:
        assert await call == expected


@pytest.mark.parametrize(
    "status, body, error",
    [
        (200, {"usage": {}}, ProviderInternalError),
        (401, {"detail": "bad key"}, ProviderAuthError),
        (429, {"detail": "slow"}, ProviderRateLimitError),
        (500, {"detail": "x"}, ProviderInternalError),
        (502, {"detail": "x"}, ProviderOverloadedError),
        (503, {"detail": "x"}, ProviderOverloadedError),
    ],
)
async def test_jina_statuses(fake_server, status, body, error):
    fake_server.route("POST", "/v1/embeddings", status=status, json=body)
    with pytest.raises(error):
        await jina(fake_server, retry_config={"max_retries": 0}).invoke("a")


def test_jina_key_fallback(monkeypatch):
    monkeypatch.setenv("JINA_API_KEY", "")
    with pytest.raises(ValueError, match="If `api_key` is not provided, the `JINA_API_KEY` environment variable"):
        JinaEMInvoker("jina-embeddings-v3", api_key="")


async def test_jina_key_from_environment(fake_server, monkeypatch):
    monkeypatch.setenv("JINA_API_KEY", "from-env")
    fake_server.dialect = "jina"
    route_openai(fake_server)
    await JinaEMInvoker("jina-embeddings-v3", base_url=fake_server.url + "/v1").invoke("a")
    assert fake_server.requests[-1].headers["Authorization"] == "Bearer from-env"


async def test_jina_release_keeps_the_invoker_usable(fake_server):
    route_openai(fake_server)
    em = jina(fake_server)
    first = em.client
    await em.release_resources()
    assert first.is_closed and em.client is not first
    assert await em.invoke("a") == vector(0)


async def test_jina_caller_httpx_client(fake_server):
    route_openai(fake_server)
    em = jina(fake_server)
    async with httpx.AsyncClient(base_url=fake_server.url + "/v1", headers={"Authorization": "Bearer mine"}) as http:
        em.client = http
        assert await em.invoke(["a", "b"]) == [vector(0), vector(1)]
        assert fake_server.requests[-1].headers["Authorization"] == "Bearer mine"
        assert not http.is_closed


# --- vLLM -------------------------------------------------------------------------------


async def test_vllm_one_request_per_item_in_order(fake_server):
    delays = iter([0.05, 0.0, 0.02])

    async def handler(request, recorded):
        await asyncio.sleep(next(delays))
        text = recorded.json()["messages"][0]["content"][0]["text"]
        return await openai_handler(dim=int(text))(request, recorded)

    fake_server.route("POST", "/v1/embeddings", handler=handler)
    assert await vllm(fake_server).invoke(["1", "2", "3"]) == [vector(0, 1), vector(0, 2), vector(0, 3)]
    request = fake_server.requests[0]
    assert "Authorization" not in request.headers
    assert request.json() == {"model": "e5", "messages": [{"role": "user", "content": [{"type": "text", "text": "1"}]}]}


async def test_vllm_part_forms(fake_server):
    route_openai(fake_server)
    em = vllm(fake_server, api_key="vk")
    image_url = URLAttachment(url="https://x/cat.png", mime_type="image/png")
    audio_url = URLAttachment(url="https://x/a.mp3", mime_type="audio/mpeg")
    await em.invoke([("look", PNG), WAV, image_url, audio_url], hyperparameters={"dimensions": 4, "model": "m2"})
    bodies = [r.json() for r in fake_server.requests]
    assert all(r.headers["Authorization"] == "Bearer vk" for r in fake_server.requests)
    parts = {b["messages"][0]["content"][0]["type"]: b["messages"][0]["content"] for b in bodies}
    mixed = next(b for b in bodies if len(b["messages"][0]["content"]) == 2)["messages"][0]["content"]
    assert mixed[0] == {"type": "text", "text": "look"}
    assert mixed[1]["image_url"]["url"].startswith("data:image/png;base64,")
    assert parts["input_audio"] == [{"type": "input_audio", "input_audio": {"data": "UklGRjAwMDBXQVZF", "format": "wav"}}]
    assert {"type": "image_url", "image_url": {"url": "https://x/cat.png"}} in [p[0] for p in parts.values()]
    assert parts["audio_url"] == [{"type": "audio_url", "audio_url": {"url": "https://x/a.mp3"}}]
    assert all(list(b) == ["model", "messages", "dimensions"] and b["model"] == "m2" for b in bodies)


@pytest.mark.parametrize("body, cause", [
    ({"data": []}, "The provider's reply holds no embedding in `data`: '{\"data\":[]}'"),
    ({"object": "list"}, "The provider's reply holds no `data`, the list of its embeddings: '{\"object\":\"list\"}'"),
    ([1, 2], "The provider's reply holds no `data`, the list of its embeddings: '[1,2]'"),
    ({"data": [{"index": 0}]}, "The provider sent no vector of numbers for item 0 of `data`: its `embedding` is null"),
    ({"data": {"embedding": 1}}, "The provider's reply holds no `data`, the list of its embeddings"),
])
async def test_vllm_unreadable_reply(fake_server, body, cause):
    fake_server.route("POST", "/v1/embeddings", json=body)
    with pytest.raises(ProviderInternalError) as caught:
        await vllm(fake_server, retry_config={"max_retries": 0}).invoke("a")
    assert caught.value.message == "[VLLMEMInvoker] Failed to get embedding vector from the API response."
    # what was wrong, in the shared reader's words
    assert type(caught.value.__cause__).__name__ == "UnusableReplyError"
    assert cause in str(caught.value.__cause__), caught.value.__cause__


async def test_vllm_refusals(fake_server):
    with pytest.raises(ValueError, match="Hyperparameter 'messages' is not allowed"):
        await vllm(fake_server).invoke("a", hyperparameters={"messages": []})
    with pytest.raises(ValueError, match="Unsupported attachment type: video"):
        await vllm(fake_server).invoke(VIDEO)
    for key in ("base_url", "headers", "timeout"):
        with pytest.raises(TypeError, match=f"multiple values for keyword argument '{key}'"):
            vllm(fake_server, model_kwargs={key: 1})
    with pytest.raises(TypeError):
        vllm(fake_server, model_kwargs={"no_such_setting": 1})
    assert fake_server.requests == []


async def test_vllm_first_failure_cancels_the_rest(fake_server):
    calls = []

    async def handler(request, recorded):
        text = recorded.json()["messages"][0]["content"][0]["text"]
        calls.append(text)
        if text == "bad":
            from aiohttp import web

            return web.json_response({"error": "x"}, status=500)
        await asyncio.sleep(5)
        return await openai_handler()(request, recorded)

    fake_server.route("POST", "/v1/embeddings", handler=handler)
    em = vllm(fake_server, retry_config={"max_retries": 0, "timeout": 10})
    loop = asyncio.get_running_loop()
    started = loop.time()
    with pytest.raises(ProviderInternalError):
        await em.invoke(["slow"] * 5 + ["bad"] + ["slow"] * 20)
    assert loop.time() - started < 4  # the slow ones were cancelled, not awaited
    assert len(calls) == 16  # no more than 16 in flight, and none started after the failure


@pytest.mark.parametrize(
    "base, url, path",
    [("/v1", "/embeddings", "/v1/embeddings"), ("/v1/", "embeddings", "/v1/embeddings"),
     ("/v1", "{server}/other", "/other"), ("", "/x?q=1", "/x")],
)
async def test_http_client_base_url_and_headers(fake_server, base, url, path):
    from ravu_inference._http import AsyncClient

    fake_server.route("GET", path, json={})
    client = AsyncClient(base_url=fake_server.url + base, headers={"X-Default": "a", "X-Both": "client"})
    await client.request("GET", url.format(server=fake_server.url), headers={"x-both": "request"})
    await client.aclose()
    request = fake_server.requests[-1]
    assert request.path == path
    assert request.headers["X-Default"] == "a"
    assert request.headers.getall("X-Both") == ["request"]
