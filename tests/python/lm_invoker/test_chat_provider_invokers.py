"""What DeepSeek, SEA-LION and OpenRouter share: the key from the argument or the
environment, the fixed base URL (a module setting), the client options, the model
identity, and the attachments they accept, against a local fake server."""

import pytest
from fakes.openai_chat_completions import reply, route_reply

from ravu_inference.lm_invoker import DeepSeekLMInvoker, OpenRouterLMInvoker, SeaLionLMInvoker
from ravu_inference.lm_invoker import deepseek_lm_invoker, openrouter_lm_invoker, sea_lion_lm_invoker
from ravu_inference.schema import Attachment, Message, URLAttachment

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000")

PROVIDERS = [
    # class, key variable, module, URL setting, default URL, provider value
    (DeepSeekLMInvoker, "DEEPSEEK_API_KEY", deepseek_lm_invoker, "DEEPSEEK_URL", "https://api.deepseek.com",
     "deepseek"),
    (SeaLionLMInvoker, "SEA_LION_API_KEY", sea_lion_lm_invoker, "SEA_LION_URL", "https://api.sea-lion.ai/v1",
     "sea-lion"),
    (OpenRouterLMInvoker, "OPENROUTER_API_KEY", openrouter_lm_invoker, "OPENROUTER_URL",
     "https://openrouter.ai/api/v1", "openrouter"),
]
IDS = [p[0].__name__ for p in PROVIDERS]
# The providers whose requests carry members of their own (fakes.request_schemas.DIALECTS)
DIALECT = {DeepSeekLMInvoker: "deepseek", OpenRouterLMInvoker: "openrouter"}


@pytest.mark.parametrize("cls, env, module, setting, url, provider", PROVIDERS, ids=IDS)
def test_key_comes_from_the_argument_or_the_environment(monkeypatch, cls, env, module, setting, url, provider):
    monkeypatch.setenv(env, "env-key")
    assert cls("m", api_key="given").client_kwargs["api_key"] == "given"
    assert cls("m", api_key="").client_kwargs["api_key"] == "env-key"
    assert cls("m").client_kwargs["api_key"] == "env-key"
    monkeypatch.delenv(env)
    with pytest.raises(ValueError) as info:
        cls("m")
    assert str(info.value) == f"If `api_key` is not provided, the `{env}` environment variable must be set."


@pytest.mark.parametrize("cls, env, module, setting, url, provider", PROVIDERS, ids=IDS)
def test_identity_and_client_options(cls, env, module, setting, url, provider):
    assert getattr(module, setting) == url
    inv = cls("some-model", api_key="k", retry_config={"timeout": 12.5},
              model_kwargs={"base_url": "x", "api_key": "y", "timeout": 1, "max_retries": 9,
                            "default_headers": {"h": "1"}})
    assert inv.client_kwargs == {"default_headers": {"h": "1"}, "api_key": "k", "base_url": url,
                                 "timeout": 12.5, "max_retries": 0}
    assert (inv.model_provider, inv.model_name, inv.model_id) == (provider, "some-model", f"{provider}/some-model")
    assert inv._get_otel_provider_name() == provider
    assert inv.include_raw_response is False


@pytest.mark.parametrize("cls, env, module, setting, url, provider", PROVIDERS, ids=IDS)
async def test_requests_go_to_the_base_url_setting(fake_server, monkeypatch, cls, env, module, setting, url,
                                                    provider):
    fake_server.dialect = DIALECT.get(cls)
    monkeypatch.setattr(module, setting, fake_server.url + "/v1")
    route_reply(fake_server, reply({"content": "hello"}))
    out = await cls("the-model", api_key="secret-key").invoke("hi", hyperparameters={"temperature": 0.5})
    assert out.text == "hello"
    request = fake_server.requests[-1]
    assert request.path == "/v1/chat/completions"
    assert request.headers["Authorization"] == "Bearer secret-key"
    body = request.json()
    assert body["model"] == "the-model" and body["temperature"] == 0.5
    assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]


@pytest.mark.parametrize("cls, inline", [(DeepSeekLMInvoker, False), (SeaLionLMInvoker, False),
                                         (OpenRouterLMInvoker, True)], ids=IDS)
async def test_inline_attachments_and_urls(fake_server, monkeypatch, cls, inline):
    fake_server.dialect = DIALECT.get(cls)
    module = {DeepSeekLMInvoker: deepseek_lm_invoker, SeaLionLMInvoker: sea_lion_lm_invoker,
              OpenRouterLMInvoker: openrouter_lm_invoker}[cls]
    setting = [p[3] for p in PROVIDERS if p[0] is cls][0]
    monkeypatch.setattr(module, setting, fake_server.url + "/v1")
    route_reply(fake_server, reply({"content": "seen"}))
    inv = cls("m", api_key="k")
    url = URLAttachment(url="https://example.com/cat.png", mime_type="image/png")
    assert (await inv.invoke([Message.user(["look", url])])).text == "seen"
    parts = fake_server.requests[-1].json()["messages"][0]["content"]
    assert parts[1] == {"type": "image_url", "image_url": {"url": "https://example.com/cat.png"}}

    image = Attachment.from_bytes(PNG)
    if inline:
        assert (await inv.invoke([Message.user([image])])).text == "seen"
    else:
        with pytest.raises(ValueError, match="^Unsupported attachment type: image. Supported types: None.$"):
            await inv.invoke([Message.user([image])])


@pytest.mark.parametrize("cls", [DeepSeekLMInvoker, SeaLionLMInvoker], ids=IDS[:2])
def test_native_tools_are_refused(cls):
    with pytest.raises(ValueError, match="^Unsupported native tool type: 'web_search'.$"):
        cls("m", api_key="k", tools=["web_search"])


def test_sea_lion_never_asks_for_thinking():
    inv = SeaLionLMInvoker("m", api_key="k", default_hyperparameters={"reasoning_effort": "low"})
    assert inv.thinking.enabled is False and inv._builtin_config == {}
    with pytest.raises(TypeError):
        SeaLionLMInvoker("m", api_key="k", thinking=True)
