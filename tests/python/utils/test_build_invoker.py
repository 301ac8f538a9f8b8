import copy
import logging

import pytest

from ravu_inference.schema import ModelId, ModelProvider as P
from ravu_inference.utils.build_invoker import (
    DATASAUR_API_KEY_PREFIX,
    DEFAULT_MODEL_NAME_KEY,
    MODEL_NAME_KEY_MAP,
    PROVIDERS_OPTIONAL_PATH,
    PROVIDERS_REQUIRE_BASE_URL,
    Key,
    build_invoker,
)

LOGGER = "ravu_inference.utils.build_invoker"


class Invoker:
    """Records the keyword arguments it is built with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


class OpenAILMInvoker(Invoker):
    pass


class Strict:
    def __init__(self, model_name):
        self.model_name = model_name


ALL = {provider: Invoker for provider in P}
DATASAUR_KEY = DATASAUR_API_KEY_PREFIX + "abc123"
AZURE = "https://x.openai.azure.com"


@pytest.mark.parametrize(
    "model_id, credentials, config, expected",
    [
        ("openai/gpt-5-nano", None, None, {"model_name": "gpt-5-nano"}),
        ("openai/https://my.host/v1:gpt-5-nano", "sk", None,
         {"base_url": "https://my.host/v1", "model_name": "gpt-5-nano", "api_key": "sk"}),
        # An optional-path id without a path leaves the caller's base_url alone.
        ("openai/gpt-5-nano", None, {"base_url": "http://mine"}, {"base_url": "http://mine", "model_name": "gpt-5-nano"}),
        ("openai-chat-completions/http://127.0.0.1:8080/v1:m", None, None,
         {"base_url": "http://127.0.0.1:8080/v1", "model_name": "m"}),
        ("vllm/model", None, None, {"model_name": "model"}),
        (f"azure-openai/{AZURE}:deploy", "key", None,
         {"azure_endpoint": AZURE, "azure_deployment": "deploy", "api_key": "key"}),
        ("litellm/openai/gpt-4o", None, None, {"model_id": "openai/gpt-4o"}),
        ("langchain/langchain_openai.ChatOpenAI:gpt-4o", {"temperature": 0.5, "api_key": "k"},
         {"model_kwargs": {"temperature": 0, "top_p": 1}},
         {"model_kwargs": {"temperature": 0.5, "top_p": 1, "api_key": "k"},
          "model_class_path": "langchain_openai.ChatOpenAI", "model_name": "gpt-4o"}),
        ("langchain/pkg.Chat:m", {"api_key": "k"}, None,
         {"model_class_path": "pkg.Chat", "model_name": "m", "model_kwargs": {"api_key": "k"}}),
        ("langchain/pkg.Chat:m", "text", None, {"model_class_path": "pkg.Chat", "model_name": "m", "api_key": "text"}),
        ("datasaur/https://deploy.example.com/api", None, None, {"base_url": "https://deploy.example.com/api"}),
        ("datasaur/https://deploy.example.com/api", DATASAUR_KEY, None,
         {"base_url": "https://deploy.example.com/api", "api_key": DATASAUR_KEY}),
        ("datasaur/https://deploy.example.com/api", "shared-secret", None,
         {"base_url": "https://deploy.example.com/api", "jwe_secret_or_config": "shared-secret"}),
        ("datasaur/https://deploy.example.com/api", {"secret": "s", "kid": "k"}, None,
         {"base_url": "https://deploy.example.com/api", "jwe_secret_or_config": {"secret": "s", "kid": "k"}}),
        ("google/gemini", "/keys/sa.json", None, {"model_name": "gemini", "credentials_path": "/keys/sa.json"}),
        ("google/gemini", "/keys/sa.JSON", None, {"model_name": "gemini", "api_key": "/keys/sa.JSON"}),
        ("google/gemini", "AIza", None, {"model_name": "gemini", "api_key": "AIza"}),
        ("google/gemini", {"type": "service_account"}, None,
         {"model_name": "gemini", "credentials_info": {"type": "service_account"}}),
        ("bedrock/anthropic.claude", {"access_key_id": "AK"}, None,
         {"model_name": "anthropic.claude", "access_key_id": "AK", "secret_access_key": None}),
        ("portkey/gpt", {"provider": "openai", "config": "cfg-1", "unrelated": 1}, None,
         {"model_name": "gpt", "provider": "openai", "config": "cfg-1"}),
        ("portkey/gpt", {"portkey_api_key": "pk", "provider_api_key": "pv", "api_key": None, "custom_host": "h"},
         None, {"model_name": "gpt", "portkey_api_key": "pk", "provider_api_key": "pv", "api_key": None,
                "custom_host": "h"}),
        ("portkey/gpt", "pk", None, {"model_name": "gpt", "api_key": "pk"}),
        ("openai/gpt", {"api_key": "ignored"}, None, {"model_name": "gpt"}),  # maps only for some providers
        ("openai/gpt", 42, None, {"model_name": "gpt"}),
        # Written entries replace the caller's of the same name.
        ("openai/gpt", "new", {"api_key": "old", "model_name": "old"}, {"api_key": "new", "model_name": "gpt"}),
    ],
)
def test_provider_shapes(model_id, credentials, config, expected):
    invoker = build_invoker(model_id, credentials, config, ALL)
    assert type(invoker) is Invoker
    assert invoker.kwargs == expected


def test_ids_may_be_parsed_already():
    # A ModelId built directly: the path of a provider that takes none is dropped.
    invoker = build_invoker(ModelId(provider=P.ANTHROPIC, name="claude", path="http://x"), None, None, ALL)
    assert invoker.kwargs == {"model_name": "claude"}
    invoker = build_invoker(ModelId(provider=P.LANGCHAIN, name="m"), None, None, ALL)
    assert invoker.kwargs == {"model_class_path": None, "model_name": "m"}


def test_callers_maps_are_never_changed():
    model_kwargs = {"temperature": 0}
    config = {"model_kwargs": model_kwargs, "headers": {"a": "b"}}
    before = copy.deepcopy(config)
    invoker = build_invoker("langchain/pkg.Chat:m", {"temperature": 1, "api_key": "k"}, config, ALL)
    assert config == before and config["model_kwargs"] is model_kwargs
    assert invoker.kwargs["model_kwargs"] == {"temperature": 1, "api_key": "k"}

    empty = {}
    build_invoker("openai/gpt", "sk", empty, ALL)
    assert empty == {}
    reused = {"timeout": 3}
    build_invoker("openai/a", "secret-1", reused, ALL)
    second = build_invoker("openai/b", None, reused, ALL)
    assert reused == {"timeout": 3}
    assert second.kwargs == {"timeout": 3, "model_name": "b"}  # no credential left over


@pytest.fixture
def build_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_log_line(build_log):
    build_invoker("openai/gpt-5-nano", "sk-secret", None, {P.OPENAI: OpenAILMInvoker})
    assert build_log() == ["Building 'OpenAILMInvoker' with the following config:\n{'model_name': 'gpt-5-nano'}"]


def test_log_line_holds_no_secret(build_log):
    config = {
        "api_key": "V01", "client_config": {"x": 1}, "secret_access_key": "V02", "portkey_api_key": "V03",
        "provider_api_key": "V04", "jwe_secret_or_config": "V05", "credentials_info": {"private_key": "V06"},
        "timeout": 3.5, "flag": True, "none": None,
        "default_headers": {"Authorization": "Bearer V07", "X-Api-Key": "V08", "Accept": "json"},
        "model_kwargs": {"aws_session_token": "V09", "nested": [{"password": "V10"}, "keep"], "n": 1,
                         "max_tokens": 64, "token_tokens": "V17"},
        "access_token": "V11",
        "proxy": "https://user:V12@proxy.example.com:8080/path?sig=V13#frag",
        "base_url": "https://u:V14@my.host/v1?key=V15",
    }
    invoker = build_invoker("openai/gpt", "V16", config, ALL)
    assert invoker.kwargs["api_key"] == "V16" and invoker.kwargs["client_config"] == {"x": 1}
    [line] = build_log()
    head, shown = line.split("\n")
    assert head == "Building 'Invoker' with the following config:"
    assert shown == repr({
        "timeout": 3.5, "flag": True, "none": None,
        "default_headers": {"Authorization": "***", "X-Api-Key": "***", "Accept": "json"},
        "model_kwargs": {"aws_session_token": "***", "nested": [{"password": "***"}, "keep"], "n": 1,
                         "max_tokens": 64, "token_tokens": "***"},
        "access_token": "***",
        "proxy": "https://***@proxy.example.com:8080/path",
        "base_url": "https://***@my.host/v1",
        "model_name": "gpt",
    })
    assert "V" not in shown


def test_log_survives_cycles(build_log):
    loop = {}
    loop["self"] = loop
    build_invoker("openai/gpt", None, {"loop": loop}, ALL)
    assert "..." in build_log()[0]


def test_unknown_provider():
    with pytest.raises(ValueError) as info:
        build_invoker("voyage/voyage-3", None, None, {P.OPENAI: Invoker, P.TYPESAFE: Invoker})
    assert str(info.value) == "Invalid model provider: 'voyage'.\nValid providers include:\n- 'openai'\n- 'typesafe'"


def test_unparsable_id_and_constructor_errors_pass_through(build_log):
    with pytest.raises(ValueError, match=r"^Invalid format: 'gpt'\. Expected 'provider/model-name'\.$"):
        build_invoker("gpt", None, None, ALL)
    assert build_log() == []
    with pytest.raises(TypeError, match="api_key"):
        build_invoker("openai/gpt", "sk", None, {P.OPENAI: Strict})


def test_module_constants():
    assert [k for k in vars(Key) if k.isupper()] == [
        "ACCESS_KEY_ID", "API_KEY", "AZURE_DEPLOYMENT", "AZURE_ENDPOINT", "BASE_URL", "CLIENT_CONFIG", "CONFIG",
        "CREDENTIALS_INFO", "CREDENTIALS_PATH", "CUSTOM_HOST", "JWE_SECRET_OR_CONFIG", "MODEL_ID", "MODEL_KWARGS",
        "MODEL_NAME", "MODEL_CLASS_PATH", "PORTKEY_API_KEY", "PROVIDER", "PROVIDER_API_KEY", "SECRET_ACCESS_KEY",
    ]
    assert all(getattr(Key, k) == k.lower() for k in vars(Key) if k.isupper())
    assert Key.__doc__ == "Defines valid keys in the config."
    assert PROVIDERS_REQUIRE_BASE_URL == {P.DATASAUR}
    assert PROVIDERS_OPTIONAL_PATH == {P.COHERE, P.JINA, P.OPENAI, P.OPENAI_CHAT_COMPLETIONS, P.SNOWFLAKE, P.VLLM}
    assert list(MODEL_NAME_KEY_MAP.items()) == [(P.AZURE_OPENAI, "azure_deployment"), (P.LITELLM, "model_id")]
    assert DEFAULT_MODEL_NAME_KEY == "model_name"


def test_result_type_resolves_when_asked_for():
    import ravu_inference.utils.build_invoker as module

    with pytest.raises(AttributeError, match="has no attribute 'Nothing'"):
        module.Nothing
    try:
        invoker = module.Invoker
    except (ImportError, AttributeError):  # the invoker packages are not built yet
        return
    assert [c.__name__ for c in invoker.__args__] == ["BaseDMInvoker", "BaseEMInvoker", "BaseLMInvoker"]
