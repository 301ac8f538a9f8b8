import importlib
import logging
import re
import sys
import types

import pytest

import ravu_inference.lm_invoker as package
from ravu_inference.lm_invoker import AzureOpenAILMInvoker, OpenAILMInvoker, build_lm_invoker
from ravu_inference.schema import ModelId, ModelProvider as P

FACTORY = importlib.import_module("ravu_inference.lm_invoker.build_lm_invoker")
CHAT = "ravu_inference.lm_invoker.openai_chat_completions_lm_invoker"
AZURE = "https://res.example/openai/v1"

ORDER = ["alibaba", "anthropic", "azure-openai", "bedrock", "datasaur", "deepseek", "deepinfra",
         "google", "groq", "langchain", "litellm", "moonshotai", "novitaai", "openai",
         "openai-chat-completions", "openrouter", "portkey", "sea-lion", "snowflake", "togetherai",
         "xai", "zai"]
SHORTCUT_ENV = {"alibaba": "ALIBABA_API_KEY", "deepinfra": "DEEPINFRA_API_KEY", "groq": "GROQ_API_KEY",
                "moonshotai": "MOONSHOT_API_KEY", "novitaai": "NOVITA_API_KEY",
                "togetherai": "TOGETHER_API_KEY", "zai": "ZAI_API_KEY"}

# Providers whose ids carry a path.
ID_OF = {"langchain": "langchain/pkg.Chat:some-model", "datasaur": "datasaur/https://ds.example/api",
         "snowflake": "snowflake/https://sf.example/api/v2:some-model"}


class Recorder:
    """Stands for a provider class: keeps the keyword arguments it is built with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def no_keys(monkeypatch):
    for var in ["OPENAI_API_KEY", "AZURE_OPENAI_API_KEY", *SHORTCUT_ENV.values()]:
        monkeypatch.delenv(var, raising=False)


@pytest.fixture
def shortcuts(monkeypatch, no_keys):
    """Shortcut providers served by Recorder, with roots on 127.0.0.1; the real table's
    module when it exists, else a stand-in module of that name."""
    table = {P(p): (f"http://127.0.0.1:9/{p}/v1", env) for p, env in SHORTCUT_ENV.items()}
    try:
        chat = importlib.import_module(CHAT)
    except ImportError:
        chat = types.ModuleType(CHAT)
        monkeypatch.setitem(sys.modules, CHAT, chat)
    monkeypatch.setattr(chat, "OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG", table, raising=False)
    rows = dict(FACTORY.PROVIDER_TO_LM_INVOKER_MAP)
    rows.update({p: Recorder for p in table})
    monkeypatch.setattr(FACTORY, "PROVIDER_TO_LM_INVOKER_MAP", rows)
    return table


def test_table_rows_are_the_available_classes_in_order():
    table = FACTORY.PROVIDER_TO_LM_INVOKER_MAP
    assert table is FACTORY.PROVIDER_TO_LM_INVOKER_MAP
    assert [p.value for p in table] == [p for p in ORDER if P(p) in table]
    assert table[P.OPENAI] is OpenAILMInvoker and table[P.AZURE_OPENAI] is AzureOpenAILMInvoker
    for provider, cls in table.items():
        assert isinstance(provider, P) and cls.__name__.endswith("LMInvoker")


def test_package_surface():
    assert package.build_lm_invoker is FACTORY.build_lm_invoker is build_lm_invoker
    assert package.__all__[-1] == "build_lm_invoker"
    assert {"OpenAILMInvoker", "AzureOpenAILMInvoker"} <= set(package.__all__)
    assert "BaseLMInvoker" not in package.__all__ and "PROVIDER_TO_LM_INVOKER_MAP" not in package.__all__
    for name in package.__all__:
        assert getattr(package, name)


@pytest.mark.parametrize(
    "model_id, credentials, config, check",
    [
        ("openai/gpt-5-nano", "sk-arg", None,
         lambda i: i.model_name == "gpt-5-nano" and i.client_kwargs["api_key"] == "sk-arg"),
        ("openai/http://127.0.0.1:9/v1:gpt-5-nano", "sk-arg", None,
         lambda i: i.client_kwargs["base_url"] == "http://127.0.0.1:9/v1"),
        (ModelId(provider=P.OPENAI, name="gpt-4o"), "sk-arg", {"default_hyperparameters": {"temperature": 0}},
         lambda i: i.model_name == "gpt-4o" and i.default_config == {"temperature": 0}),
        (f"azure-openai/{AZURE}:my-deployment", "az-arg", None,
         lambda i: type(i) is AzureOpenAILMInvoker and i.model_name == "my-deployment"
         and i.client_kwargs["api_key"] == "az-arg"),
    ],
)
def test_rows_build_their_classes_with_argument_credentials(no_keys, model_id, credentials, config, check):
    invoker = build_lm_invoker(model_id, credentials, config)
    assert check(invoker)


def test_without_credentials_a_row_adds_no_key_and_its_class_reads_its_variable(monkeypatch, no_keys):
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "az-env")
    assert build_lm_invoker(f"azure-openai/{AZURE}:d").client_kwargs["api_key"] == "az-env"
    # The OpenAI client reads OPENAI_API_KEY itself, when it is created for a call.
    assert build_lm_invoker("openai/gpt-5").client_kwargs["api_key"] is None
    monkeypatch.delenv("AZURE_OPENAI_API_KEY")
    with pytest.raises(ValueError, match="AZURE_OPENAI_API_KEY"):
        build_lm_invoker(f"azure-openai/{AZURE}:d")


def test_the_build_log_shows_the_config_without_credentials(caplog, no_keys):
    caplog.set_level(logging.INFO, logger="ravu_inference.utils.build_invoker")
    config = {"default_hyperparameters": {"max_tokens": 8},
              "model_kwargs": {"default_headers": {"X-Custom-Key": "hdr-secret"},
                               "credential_blob": "blob-secret"}}
    build_lm_invoker("openai/gpt-5", "sk-very-secret", config)
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert text.startswith("Building 'OpenAILMInvoker' with the following config:\n")
    assert "max_tokens': 8" in text
    for secret in ("sk-very-secret", "hdr-secret", "blob-secret"):
        assert secret not in text


def test_invalid_provider_lists_the_table():
    with pytest.raises(ValueError) as info:
        build_lm_invoker("cohere/embed-v4.0")
    lines = str(info.value).split("\n")
    assert lines[:2] == ["Invalid model provider: 'cohere'.", "Valid providers include:"]
    assert lines[2:] == [f"- '{p.value}'" for p in FACTORY.PROVIDER_TO_LM_INVOKER_MAP]


def test_malformed_ids_fail_in_parsing():
    with pytest.raises(ValueError, match=r"Invalid format: 'gpt-4o'\. Expected 'provider/model-name'\."):
        build_lm_invoker("gpt-4o")


@pytest.mark.parametrize("provider", [p for p in ORDER if P(p) not in FACTORY.PROVIDER_TO_LM_INVOKER_MAP])
def test_a_provider_whose_class_is_not_in_this_build_is_refused_by_name(provider):
    with pytest.raises(ValueError, match=rf"Model provider '{provider}' is not supported yet: "
                                         r"its LM invoker `\w+LMInvoker` is not available\."):
        build_lm_invoker(ID_OF.get(provider, f"{provider}/some-model"), "key")


# ---- the shortcut providers: their own root and key variable, never OPENAI_API_KEY ----

def test_shortcut_takes_its_variable_and_root(monkeypatch, shortcuts):
    monkeypatch.setenv("GROQ_API_KEY", "gsk-env")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai")
    invoker = build_lm_invoker("groq/llama-3.1-8b-instant")
    assert invoker.kwargs == {"base_url": "http://127.0.0.1:9/groq/v1", "model_name": "llama-3.1-8b-instant",
                              "api_key": "gsk-env"}


def test_a_shortcut_model_id_record_behaves_as_its_string(monkeypatch, shortcuts):
    monkeypatch.setenv("DEEPINFRA_API_KEY", "di")
    by_record = build_lm_invoker(ModelId(provider=P.DEEPINFRA, name="Qwen/Qwen3-30B-A3B"))
    assert by_record.kwargs == build_lm_invoker("deepinfra/Qwen/Qwen3-30B-A3B").kwargs
    assert by_record.kwargs["model_name"] == "Qwen/Qwen3-30B-A3B"


@pytest.mark.parametrize("provider, env", sorted(SHORTCUT_ENV.items()))
@pytest.mark.parametrize("credentials, env_value", [(None, None), (None, ""), ("", "set"), ({}, "set")])
def test_shortcut_without_a_key_fails_naming_its_variable(monkeypatch, shortcuts, provider, env,
                                                          credentials, env_value):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai")
    if env_value is not None:
        monkeypatch.setenv(env, env_value)
    with pytest.raises(ValueError) as info:
        build_lm_invoker(f"{provider}/m", credentials, {"api_key": "in-config"})
    assert str(info.value) == f"If credentials are not provided, the {env} environment variable must be set."


@pytest.mark.parametrize("credentials, key", [("gsk-arg", "gsk-arg"), ({"api_key": "gsk-map", "x": 1}, "gsk-map")])
def test_shortcut_credentials_from_the_argument(monkeypatch, shortcuts, credentials, key):
    monkeypatch.setenv("GROQ_API_KEY", "gsk-env")
    assert build_lm_invoker("groq/m", credentials).kwargs["api_key"] == key


@pytest.mark.parametrize("credentials", [{"token": "t"}, {"api_key": ""}, {"api_key": None}, 42])
def test_shortcut_credentials_without_an_api_key_are_refused(shortcuts, credentials):
    with pytest.raises(ValueError, match=r"Credentials for provider 'groq' must be an API key or a mapping "
                                         r"with a non-empty 'api_key' entry\."):
        build_lm_invoker("groq/m", credentials)


def test_shortcut_root_replaces_the_callers_base_url_on_a_copy(shortcuts):
    config = {"base_url": "http://elsewhere", "default_hyperparameters": {"temperature": 1}}
    invoker = build_lm_invoker("togetherai/m", "t", config)
    assert invoker.kwargs["base_url"] == "http://127.0.0.1:9/togetherai/v1"
    assert invoker.kwargs["default_hyperparameters"] == {"temperature": 1}
    assert config == {"base_url": "http://elsewhere", "default_hyperparameters": {"temperature": 1}}


def test_openai_chat_completions_is_no_shortcut(monkeypatch, shortcuts):
    rows = dict(FACTORY.PROVIDER_TO_LM_INVOKER_MAP)
    rows[P.OPENAI_CHAT_COMPLETIONS] = Recorder
    monkeypatch.setattr(FACTORY, "PROVIDER_TO_LM_INVOKER_MAP", rows)
    invoker = build_lm_invoker("openai-chat-completions/http://127.0.0.1:9/v1:m")
    assert invoker.kwargs == {"base_url": "http://127.0.0.1:9/v1", "model_name": "m"}


# ---- the rows on the Chat Completions class ----

chat = pytest.importorskip(CHAT)


@pytest.mark.parametrize("provider, env", sorted(SHORTCUT_ENV.items()))
def test_shortcut_rows_build_the_chat_completions_class(monkeypatch, no_keys, provider, env):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai")
    monkeypatch.setenv(env, f"key-{provider}")
    invoker = build_lm_invoker(f"{provider}/org/model-1", config={"base_url": "http://elsewhere"})
    root, _ = chat.OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG[P(provider)]
    assert type(invoker) is chat.OpenAIChatCompletionsLMInvoker
    assert invoker.model_name == "org/model-1"
    assert invoker.client_kwargs["api_key"] == f"key-{provider}" and invoker.client_kwargs["base_url"] == root


def test_openai_chat_completions_row_takes_the_ids_base_url(monkeypatch, no_keys):
    monkeypatch.setenv("GROQ_API_KEY", "gsk")
    invoker = build_lm_invoker("openai-chat-completions/http://127.0.0.1:9/v1:m", "sk-arg")
    assert type(invoker) is chat.OpenAIChatCompletionsLMInvoker
    assert invoker.client_kwargs["base_url"] == "http://127.0.0.1:9/v1" and invoker.client_kwargs["api_key"] == "sk-arg"


async def test_a_shortcut_call_sends_its_own_key_never_the_openai_one(monkeypatch, no_keys, fake_server):
    from fakes.openai_chat_completions import reply, route_reply

    route_reply(fake_server, reply({"content": "hi"}))
    table = dict(chat.OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG)
    table[P.GROQ] = (fake_server.url + "/v1", "GROQ_API_KEY")
    monkeypatch.setattr(chat, "OPENAI_CHAT_COMPLETIONS_COMPATIBLE_PROVIDER_CONFIG", table)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai-must-not-leave")
    monkeypatch.setenv("GROQ_API_KEY", "gsk-own")
    out = await build_lm_invoker("groq/llama-3.1-8b-instant").invoke("hello")
    assert out.text == "hi"
    request = fake_server.requests[-1]
    assert request.headers["Authorization"] == "Bearer gsk-own"
    assert request.json()["model"] == "llama-3.1-8b-instant"
    monkeypatch.delenv("GROQ_API_KEY")
    with pytest.raises(ValueError, match="GROQ_API_KEY"):
        build_lm_invoker("groq/llama-3.1-8b-instant")


@pytest.mark.parametrize("model_id, message", [
    ("anthropic/http://{host}:model", "Provider 'anthropic' takes a model name in its id, not a base URL"),
    ("openai-chat-completions/{host}/v1:m", "Expected 'base-url:name'"),
    ("openai-chat-completions/http://{host}/v1", "Expected 'base-url:name'"),
    ("openai/http://{host}", "Expected 'base-url:name'"),
])
async def test_an_id_holding_an_address_is_refused_unsent(no_keys, fake_server, model_id, message):
    host = fake_server.url.removeprefix("http://")
    with pytest.raises(ValueError, match="^Invalid format: .*" + re.escape(message)):
        build_lm_invoker(model_id.format(host=host), "sk-must-not-leave")
    assert fake_server.requests == []


async def test_an_id_with_base_url_port_and_name_reaches_that_server(no_keys, fake_server):
    from fakes.openai_chat_completions import reply, route_reply

    route_reply(fake_server, reply({"content": "hi"}))
    invoker = build_lm_invoker(f"openai-chat-completions/{fake_server.url}/v1:m", "sk-arg")
    assert (await invoker.invoke("hello")).text == "hi"
    request = fake_server.requests[-1]
    assert request.path == "/v1/chat/completions" and request.json()["model"] == "m"
    assert request.headers["Authorization"] == "Bearer sk-arg"


# ---- the rows of the Chat Completions family and the gateways ----

def available(provider):
    return pytest.mark.skipif(P(provider) not in FACTORY.PROVIDER_TO_LM_INVOKER_MAP,
                              reason=f"no {provider} invoker in this build")


@pytest.fixture
def provider_keys(monkeypatch):
    for var in ["DEEPSEEK_API_KEY", "OPENROUTER_API_KEY", "SEA_LION_API_KEY", "SNOWFLAKE_PAT",
                "DATASAUR_API_KEY", "PORTKEY_API_KEY", "OPENAI_API_KEY"]:
        monkeypatch.delenv(var, raising=False)
    return monkeypatch


SNOWFLAKE = "https://acct.snowflakecomputing.com/api/v2/cortex/v1"
DATASAUR = "https://ds.example/api/deployment/1"


@pytest.mark.parametrize(
    "provider, model_id, env, cls, name",
    [
        pytest.param("deepseek", "deepseek/deepseek-v4-flash", "DEEPSEEK_API_KEY", "DeepSeekLMInvoker",
                     "deepseek-v4-flash", marks=available("deepseek")),
        pytest.param("openrouter", "openrouter/openai/gpt-4o", "OPENROUTER_API_KEY", "OpenRouterLMInvoker",
                     "openai/gpt-4o", marks=available("openrouter")),
        pytest.param("sea-lion", "sea-lion/aisingapore/Qwen-SEA-LION-v4-32B-IT", "SEA_LION_API_KEY",
                     "SeaLionLMInvoker", "aisingapore/Qwen-SEA-LION-v4-32B-IT", marks=available("sea-lion")),
        pytest.param("snowflake", f"snowflake/{SNOWFLAKE}:llama3.1-8b", "SNOWFLAKE_PAT", "SnowflakeLMInvoker",
                     "llama3.1-8b", marks=available("snowflake")),
    ],
)
def test_api_key_rows_from_argument_and_environment(provider_keys, provider, model_id, env, cls, name):
    by_argument = build_lm_invoker(model_id, "key-arg")
    assert type(by_argument).__name__ == cls and by_argument.model_name == name
    assert by_argument.client_kwargs["api_key"] == "key-arg"
    provider_keys.setenv(env, "key-env")
    assert build_lm_invoker(model_id).client_kwargs["api_key"] == "key-env"
    if provider == "snowflake":
        assert by_argument.client_kwargs["base_url"] == SNOWFLAKE
    # A mapping is not applied for these providers.
    assert build_lm_invoker(model_id, {"api_key": "from-map"}).client_kwargs["api_key"] == "key-env"


@available("snowflake")
def test_a_snowflake_id_without_base_url_fails_in_the_constructor(provider_keys):
    with pytest.raises(TypeError):
        build_lm_invoker("snowflake/llama3.1-8b", "pat")


@available("datasaur")
def test_datasaur_row_takes_an_api_key_or_a_jwe_secret(provider_keys):
    from ravu_inference.utils.build_invoker import DATASAUR_API_KEY_PREFIX

    key = DATASAUR_API_KEY_PREFIX + "abc"
    by_key = build_lm_invoker(f"datasaur/{DATASAUR}", key)
    assert type(by_key).__name__ == "DatasaurLMInvoker"
    assert by_key.client_kwargs["base_url"] == DATASAUR and by_key.client_kwargs["api_key"] == key
    by_secret = build_lm_invoker(f"datasaur/{DATASAUR}", "s" * 32)
    assert "api_key" not in by_secret.client_kwargs and by_secret.jwe_config is not None
    assert "s" * 32 not in repr(by_secret.jwe_config)


@available("portkey")
def test_portkey_row_copies_the_mapping_entries(provider_keys, caplog):
    caplog.set_level(logging.INFO)
    invoker = build_lm_invoker("portkey/openai/gpt-4o",
                               {"api_key": "pk-secret", "provider": "openai", "provider_api_key": "pv-secret",
                                "unrelated": "x"})
    assert type(invoker).__name__ == "PortkeyLMInvoker" and invoker.model_name == "openai/gpt-4o"
    assert invoker.client_kwargs["api_key"] == "pk-secret" and invoker.client_kwargs["provider"] == "openai"
    assert "pk-secret" not in caplog.text and "pv-secret" not in caplog.text


@available("litellm")
def test_litellm_row_passes_the_name_as_model_id(monkeypatch):
    from fakes.litellm import FakeLiteLLM

    monkeypatch.setitem(sys.modules, "litellm", FakeLiteLLM())
    invoker = build_lm_invoker("litellm/openai/gpt-4o")
    assert type(invoker).__name__ == "LiteLLMLMInvoker" and invoker.model_name == "openai/gpt-4o"
    with pytest.raises(TypeError):
        build_lm_invoker("litellm/openai/gpt-4o", "text-key")


# ---- an id holding a base URL is told where its provider takes one ----

GENERIC = ("for a server of your own that speaks the Chat Completions API, use the id "
           "'openai-chat-completions/<base-url>:<model-name>'")
ADVICE = {
    "alibaba": GENERIC,
    "anthropic": "give it in `config` as model_kwargs={'base_url': ...}, or set ANTHROPIC_BASE_URL",
    "bedrock": "give it in `config` as model_kwargs={'endpoint_url': ...}",
    "deepinfra": GENERIC,
    "deepseek": GENERIC,
    "google": "set GOOGLE_GEMINI_BASE_URL (GOOGLE_VERTEX_BASE_URL for Vertex AI)",
    "groq": GENERIC,
    "litellm": "give it in `config` as default_hyperparameters={'api_base': ...}",
    "moonshotai": GENERIC,
    "novitaai": GENERIC,
    "openrouter": GENERIC,
    "portkey": ("give Portkey's gateway in `config` as model_kwargs={'base_url': ...} (or set PORTKEY_BASE_URL), "
                "the model's own host as custom_host=..."),
    "sea-lion": GENERIC,
    "togetherai": GENERIC,
    "xai": ("give its host and port in `config` as model_kwargs={'api_host': '<host>:<port>'}, "
            "with 'use_insecure_channel': True for a server without TLS"),
    "zai": GENERIC,
}


def test_every_provider_that_refuses_a_base_url_in_its_id_has_advice():
    paths = importlib.import_module("ravu_inference.schema.model_id").PROVIDERS_SUPPORT_PATH
    refusing = {p for p in ORDER if P(p) not in paths and p != "datasaur"}
    assert refusing == set(ADVICE)


@pytest.mark.parametrize("provider, advice", ADVICE.items())
def test_an_id_holding_a_base_url_is_told_where_its_provider_takes_one(no_keys, provider, advice):
    with pytest.raises(ValueError) as caught:
        build_lm_invoker(f"{provider}/http://127.0.0.1:9/v1:m", "sk-must-not-leave")
    assert str(caught.value) == (f"Invalid format: 'http://127.0.0.1:9/v1:m'. Provider '{provider}' takes a model "
                                 f"name in its id, not a base URL: {advice}.")


# Following each advice reaches a server of the caller's (the Chat Completions id form:
# test_an_id_with_base_url_port_and_name_reaches_that_server).

@pytest.mark.parametrize("by_env", [False, True])
async def test_anthropic_takes_its_base_url_as_advised(monkeypatch, fake_server, by_env):
    from fakes.anthropic import minimal_reply, route_reply

    route_reply(fake_server, minimal_reply("from the caller's server"))
    if by_env:
        monkeypatch.setenv("ANTHROPIC_BASE_URL", fake_server.url)
    config = None if by_env else {"model_kwargs": {"base_url": fake_server.url}}
    out = await build_lm_invoker("anthropic/claude-x", "sk-a", config).invoke("hi")
    assert out.text == "from the caller's server"
    assert fake_server.requests[-1].headers["x-api-key"] == "sk-a"


async def test_google_takes_its_base_url_as_advised(monkeypatch, fake_server):
    from fakes.google_genai import reply, route_reply

    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", fake_server.url)
    route_reply(fake_server, reply({"text": "from the caller's server"}))
    out = await build_lm_invoker("google/gemini-test", "k").invoke("hi")
    assert out.text == "from the caller's server"


async def test_bedrock_takes_its_base_url_as_advised(aws_env, fake_bedrock):
    from fakes.bedrock import recorded_reply

    fake_bedrock.reply("converse", recorded_reply("amazon-bedrock-text.json"))
    invoker = build_lm_invoker("bedrock/us.anthropic.claude-3-5-sonnet-20240620-v1:0", None,
                               {"model_kwargs": {"endpoint_url": fake_bedrock.url}})
    assert (await invoker.invoke("hi")).text
    assert len(fake_bedrock.requests) == 1


async def test_xai_takes_its_host_as_advised():
    from fakes import xai_grpc as fx

    fake = await fx.FakeXAI().start()
    try:
        fake.script("GetCompletion", fx.Reply([fx.completion("from the caller's server")]))
        invoker = build_lm_invoker("xai/grok-test", "k",
                                   {"model_kwargs": {"api_host": fake.host, "use_insecure_channel": True}})
        assert (await invoker.invoke("hi")).text == "from the caller's server"
    finally:
        await fake.stop()


async def test_litellm_takes_its_base_url_as_advised(monkeypatch):
    from fakes.litellm import FakeLiteLLM
    from fakes.openai_chat_completions import recorded_reply

    fake = FakeLiteLLM()
    monkeypatch.setitem(sys.modules, "litellm", fake)
    fake.reply(recorded_reply("deepseek-reasoning.json"))
    await build_lm_invoker("litellm/openai/m", None, {"default_hyperparameters": {"api_base": "http://h:1/v1"}}).invoke("hi")
    assert fake.calls[-1]["api_base"] == "http://h:1/v1"


async def test_portkey_takes_its_gateway_as_advised(monkeypatch, fake_server):
    from fakes.openai_chat_completions import reply, route_reply

    monkeypatch.delenv("PORTKEY_BASE_URL", raising=False)
    route_reply(fake_server, reply({"content": "from the caller's gateway"}))
    invoker = build_lm_invoker("portkey/gpt-5-nano", {"api_key": "pk", "provider": "openai", "provider_api_key": "sk"},
                               {"model_kwargs": {"base_url": fake_server.url + "/v1"}, "custom_host": "http://model:1"})
    assert (await invoker.invoke("hi")).text == "from the caller's gateway"
    assert fake_server.requests[-1].headers["x-portkey-custom-host"] == "http://model:1"
