"""PortkeyLMInvoker: authentication by precedence, client settings, the request
configuration with its thinking budget, and thinking read from streamed content blocks,
against a local fake gateway."""

import logging

import pytest
from fakes.openai_chat_completions import chunk, reply, route_reply, route_stream

from ravu_core.schema import Tool
from ravu_inference.lm_invoker.portkey_lm_invoker import MIN_THINKING_BUDGET, VALID_AUTH_METHODS, PortkeyLMInvoker
from ravu_inference.schema import ClientConfig, ClientLifecycle

pytestmark = pytest.mark.dialect("portkey")  # the fake stands for Portkey

PROVIDER_KEY = "sk-provider-secret"
PORTKEY_KEY = "pk-portkey-secret"


@pytest.fixture(autouse=True)
def env(monkeypatch):
    for var in ("PORTKEY_API_KEY", "PORTKEY_BASE_URL"):
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


def invoker(server, **kwargs):
    kwargs.setdefault("api_key", PORTKEY_KEY)
    kwargs.setdefault("model_kwargs", {"base_url": server.url + "/v1"})
    return PortkeyLMInvoker(**kwargs)


def auth_lines(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("Using Portkey")]


# --- authentication ------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, auth, lines",
    [
        ({"config": "pc-1", "model_name": "@cat/gpt-5-nano", "provider": "openai", "custom_host": "http://h"},
         {"config": "pc-1"}, ["Using Portkey Config ID authentication with parameters: dict_keys(['config'])"]),
        ({"model_name": "@openai-custom/gpt-5-nano"}, {},
         ["Using Portkey Model Catalog authentication with parameters: dict_keys([])"]),
        ({"model_name": "@openai-custom/gpt-5-nano", "provider": "openai"}, {},
         ["Using Portkey Model Catalog authentication with parameters: dict_keys([])"]),
        ({"model_name": "gpt-5-nano", "provider": "@openai-custom"}, {"provider": "@openai-custom"},
         ["Using Portkey Provider authentication with parameters: dict_keys(['provider'])"]),
        ({"model_name": "gpt-5-nano", "provider": "openai", "provider_api_key": PROVIDER_KEY, "custom_host": "http://h"},
         {"custom_host": "http://h", "provider": "openai", "Authorization": PROVIDER_KEY},
         ["Using Portkey Provider authentication with parameters: dict_keys(['custom_host', 'provider'])",
          "Using Portkey Provider authentication with parameters: "
          "dict_keys(['custom_host', 'provider', 'Authorization'])"]),
    ],
)
def test_the_first_method_that_applies_wins(caplog, kwargs, auth, lines):
    caplog.set_level(logging.INFO)
    inv = PortkeyLMInvoker(api_key=PORTKEY_KEY, **kwargs)
    fixed = {"api_key": PORTKEY_KEY, "max_retries": 0, "request_timeout": 30000.0,
             "strict_open_ai_compliance": None}
    assert inv.client_kwargs == {**fixed, **auth}
    assert list(inv.client_kwargs)[len(fixed):] == list(auth)
    assert auth_lines(caplog) == lines
    assert PROVIDER_KEY not in caplog.text and PORTKEY_KEY not in caplog.text


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"model_name": "@catalog-slug"}, "No authentication method provided. Valid authentication methods:\n"
         + VALID_AUTH_METHODS),
        ({"provider": "openai"}, "`provider_api_key` is required when using provider authentication."),
        ({"provider": "openai", "provider_api_key": ""}, "`provider_api_key` is required"),
    ],
)
def test_missing_authentication_is_refused(kwargs, message):
    with pytest.raises(ValueError) as raised:
        PortkeyLMInvoker(api_key=PORTKEY_KEY, **kwargs)
    assert message in str(raised.value)


def test_valid_methods_text():
    lines = VALID_AUTH_METHODS.split("\n")
    assert lines[0] == "1. Model Name from Model Catalog (parameters: `model_name`)"
    assert lines[3] == "4. Config ID (parameters: `config`)"
    assert lines[4].startswith("See more details in the documentation: ")


def test_the_deprecated_key_is_the_portkey_key_and_api_key_becomes_the_provider_key(caplog):
    caplog.set_level(logging.WARNING)
    inv = PortkeyLMInvoker(portkey_api_key=PORTKEY_KEY, api_key=PROVIDER_KEY, provider="openai")
    assert inv.client_kwargs["api_key"] == PORTKEY_KEY
    assert inv.client_kwargs["Authorization"] == PROVIDER_KEY
    assert "`portkey_api_key` is deprecated and will be removed in v0.7." in caplog.text
    assert PortkeyLMInvoker(portkey_api_key=PORTKEY_KEY, config="pc").client_kwargs["api_key"] == PORTKEY_KEY
    caplog.clear()
    with pytest.raises(ValueError, match="Cannot specify both `api_key`, `provider_api_key`, and `portkey_api_key`.Please"):
        PortkeyLMInvoker(portkey_api_key="a", api_key="b", provider_api_key="c", provider="openai")
    assert "deprecated" in caplog.text


def test_client_settings_follow_the_retry_and_thinking_configuration():
    inv = PortkeyLMInvoker(config="pc", retry_config={"timeout": 60.0, "max_retries": 3}, thinking=True,
                           model_kwargs={"trace_id": "t-1", "api_key": "ignored", "config": "ignored"})
    assert inv.client_kwargs == {"trace_id": "t-1", "api_key": None, "max_retries": 0,
                                 "request_timeout": 60000.0, "strict_open_ai_compliance": False,
                                 "config": "pc"}
    assert inv.model_kwargs == {"trace_id": "t-1", "api_key": "ignored", "config": "ignored"}
    assert PortkeyLMInvoker(config="pc", model_kwargs={}).model_kwargs == {}


async def test_headers_reach_the_gateway_and_the_model_rides_in_the_configuration(fake_server):
    route_reply(fake_server, reply({"content": "hello"}))
    inv = invoker(fake_server, model_name="gpt-5-nano", provider="openai", provider_api_key=PROVIDER_KEY,
                  default_hyperparameters={"temperature": 0.1})
    out = await inv.invoke("hi")
    assert out.text == "hello"
    request = fake_server.requests[-1]
    assert request.headers["x-portkey-api-key"] == PORTKEY_KEY
    assert request.headers["x-portkey-provider"] == "openai"
    assert request.headers["Authorization"] == f"Bearer {PROVIDER_KEY}"
    assert request.headers["x-portkey-request-timeout"] == "30000"
    body = request.json()
    assert list(body) == ["messages", "stream", "model", "temperature"]
    assert body["model"] == "gpt-5-nano" and body["stream"] is False

    await inv.invoke("hi", hyperparameters={"model": "gpt-5-mini"})
    assert fake_server.requests[-1].json()["model"] == "gpt-5-mini"
    await inv.invoke("hi")
    assert fake_server.requests[-1].json()["model"] == "gpt-5-nano"


async def test_a_routing_configuration_sends_no_model(fake_server):
    route_reply(fake_server, reply())
    inv = invoker(fake_server, config="pc-route")
    assert inv._builtin_config == {}
    await inv.invoke("hi")
    request = fake_server.requests[-1]
    assert request.headers["x-portkey-config"] == "pc-route"
    assert list(request.json()) == ["messages", "stream"]


def test_the_client_property_and_a_caller_http_client():
    import httpx

    with pytest.raises(RuntimeError, match="client is not available in ephemeral mode"):
        PortkeyLMInvoker(api_key="k", config="pc").client
    http = httpx.AsyncClient()
    inv = PortkeyLMInvoker(api_key="k", config="pc",
                           client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT, http_client=http))
    assert type(inv.client).__name__ == "AsyncPortkey"
    assert "http_client" not in inv.client_kwargs


# --- thinking ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "thinking, expected",
    [
        (True, {"type": "enabled", "budget_tokens": 1024}),
        ({"kwargs": {"budget_tokens": 2048}}, {"type": "enabled", "budget_tokens": 2048}),
        ({"kwargs": {"budget_tokens": 1024}}, {"type": "enabled", "budget_tokens": 1024}),
        ({"kwargs": {"type": "adaptive"}}, {"type": "adaptive", "budget_tokens": 1024}),
        ({"enabled": False, "effort": "low"}, None),
    ],
)
def test_thinking_is_one_budgeted_object(thinking, expected):
    inv = PortkeyLMInvoker(config="pc", api_key="k", thinking=thinking)
    assert inv._builtin_config.get("thinking") == expected
    if expected:
        assert list(inv._builtin_config["thinking"]) == list(expected)
        assert inv.thinking.kwargs["budget_tokens"] == expected["budget_tokens"]
    assert "reasoning_effort" not in inv._builtin_config


@pytest.mark.parametrize(
    "thinking, message",
    [
        ({"kwargs": {"budget_tokens": 1023}}, "The thinking `budget_tokens` must be greater than or equal to 1024."),
        ({"effort": "low", "kwargs": {"budget_tokens": 4096}},
         "`thinking.effort` is not supported by PortkeyLMInvoker; use provider-specific `thinking.kwargs`."),
    ],
)
def test_thinking_refusals_come_before_authentication(thinking, message):
    with pytest.raises(ValueError, match=message.replace("`", ".").replace("(", ".").replace(")", ".")):
        PortkeyLMInvoker(thinking=thinking)  # no authentication either: thinking is checked first


def test_configuration_order_and_rebuilds():
    tools = [Tool(name=n, description="d", input_schema={"type": "object", "properties": {}}) for n in ("a", "b")]
    schema = {"title": "Answer", "type": "object", "properties": {"x": {"type": "integer"}}}
    inv = PortkeyLMInvoker(model_name="@c/m", api_key="k", tools=tools, response_schema=schema, thinking=True)
    assert list(inv._builtin_config) == ["tools", "response_format", "thinking", "model"]
    assert MIN_THINKING_BUDGET == 1024
    inv.clear_tools()
    assert list(inv._builtin_config) == ["response_format", "thinking", "model"]
    assert inv._builtin_config["thinking"] == {"type": "enabled", "budget_tokens": 1024}


class Delta:
    def __init__(self, **members):
        self.__dict__.update(members)


@pytest.mark.parametrize(
    "delta, expected",
    [
        (Delta(content_blocks=[{"delta": {"thinking": "a"}}, {"delta": {"thinking": "b"}}]), "a"),
        (Delta(content_blocks=[{"index": 0}]), None),
        (Delta(content_blocks=[{"delta": {"text": "x"}}, {"delta": {"thinking": "b"}}]), None),
        (Delta(content_blocks=[]), None),
        (Delta(content_blocks=None), None),
        (Delta(), None),
    ],
)
def test_thinking_text_of_a_delta_is_read_from_its_first_content_block(delta, expected):
    assert PortkeyLMInvoker(config="pc", api_key="k")._extract_thinking_content(delta) == expected


class Sink:
    def __init__(self):
        self.events = []

    async def emit(self, event):
        self.events.append(event)


async def test_streamed_thinking_comes_from_content_blocks(fake_server):
    route_stream(fake_server, [
        chunk({"role": "assistant", "content_blocks": [{"index": 0, "delta": {"thinking": "Let me "}}]}),
        chunk({"content_blocks": [{"index": 0, "delta": {"thinking": "think."}}]}),
        chunk({"content": "Four."}),
        chunk({}, finish_reason="stop"),
    ])
    inv = invoker(fake_server, model_name="claude", provider="@anthropic-prod", thinking=True)
    sink = Sink()
    out = await inv.invoke("2+2?", event_emitter=sink)
    body = fake_server.requests[-1].json()
    assert body["stream"] is True and "stream_options" not in body
    assert body["thinking"] == {"type": "enabled", "budget_tokens": 1024}
    assert fake_server.requests[-1].headers["x-portkey-strict-open-ai-compliance"] == "false"
    assert out.text == "Four."
    assert [t.output for t in out.outputs if t.type == "thinking"][0].thinking == "Let me think."
