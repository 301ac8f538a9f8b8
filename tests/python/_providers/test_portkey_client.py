"""The Portkey gateway client: its settings as x-portkey-* headers, and its calls."""

import pytest

from ravu_inference._providers.portkey_client import AsyncPortkey

pytestmark = pytest.mark.dialect("portkey")  # the fake stands for Portkey

COMPLETION = {
    "id": "chatcmpl-1",
    "object": "chat.completion",
    "created": 1,
    "model": "gpt-5-nano",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
}


@pytest.fixture
def env(monkeypatch):
    for var in ("PORTKEY_API_KEY", "PORTKEY_BASE_URL"):
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


async def send(fake_server, **kwargs):
    fake_server.route("POST", "/v1/chat/completions", json=COMPLETION)
    async with AsyncPortkey(base_url=fake_server.url + "/v1", **kwargs) as client:
        reply = await client.chat.completions.create(
            messages=[{"role": "user", "content": "hello"}], model="gpt-5-nano", thinking={"type": "enabled"}
        )
    return reply, fake_server.requests[-1]


async def test_settings_travel_as_gateway_headers(fake_server, env):
    reply, request = await send(
        fake_server,
        api_key="pk-test",
        provider="openai",
        Authorization="sk-provider",
        custom_host="http://models.internal/v1",
        config="pc-routing",
        request_timeout=30000.0,
        strict_open_ai_compliance=False,
        max_retries=0,
        metadata={"team": "a"},
    )
    assert reply.choices[0].message.content == "hi"
    h = request.headers
    assert h["x-portkey-api-key"] == "pk-test"
    assert h["x-portkey-provider"] == "openai"
    assert h["Authorization"] == "Bearer sk-provider"
    assert h["x-portkey-custom-host"] == "http://models.internal/v1"
    assert h["x-portkey-config"] == "pc-routing"
    assert h["x-portkey-request-timeout"] == "30000"
    assert h["x-portkey-strict-open-ai-compliance"] == "false"
    assert h["x-portkey-metadata"] == '{"team": "a"}'
    # Fields the gateway forwards to the provider pass unchecked.
    assert request.json() == {
        "messages": [{"role": "user", "content": "hello"}],
        "model": "gpt-5-nano",
        "thinking": {"type": "enabled"},
    }


async def test_unset_settings_send_no_headers_and_the_key_comes_from_the_environment(fake_server, env):
    env.setenv("PORTKEY_API_KEY", "pk-env")
    _, request = await send(fake_server, provider=None, strict_open_ai_compliance=None, Authorization="Bearer t")
    assert request.headers["x-portkey-api-key"] == "pk-env"
    assert request.headers["Authorization"] == "Bearer t"
    assert not any(k.lower().startswith("x-portkey-") and k.lower() != "x-portkey-api-key" for k in request.headers)


def test_the_hosted_gateway_needs_a_key(env):
    with pytest.raises(ValueError, match="PORTKEY_API_KEY"):
        AsyncPortkey()
    assert AsyncPortkey(base_url="http://127.0.0.1:9/v1").base_url == "http://127.0.0.1:9/v1/"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"api_key": "k", "proxies": {}}, TypeError),
        ({"api_key": 1}, TypeError),
        ({"api_key": "k", "max_retries": "3"}, TypeError),
    ],
)
def test_bad_arguments(env, kwargs, error):
    with pytest.raises(error):
        AsyncPortkey(**kwargs)


async def test_error_statuses_raise_the_openai_family_errors(fake_server, env):
    from ravu_inference._providers.openai import AuthenticationError

    fake_server.route("POST", "/v1/chat/completions", status=401, json={"error": {"message": "bad key"}})
    async with AsyncPortkey(api_key="pk-wrong", base_url=fake_server.url + "/v1") as client:
        with pytest.raises(AuthenticationError) as raised:
            await client.chat.completions.create(messages=[{"role": "user", "content": "hi"}])
    assert "pk-wrong" not in str(raised.value)
