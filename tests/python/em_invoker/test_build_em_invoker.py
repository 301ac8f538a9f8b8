"""build_em_invoker, its provider table and the ravu_inference.em_invoker surface."""

import copy
import importlib
import json
import logging
import subprocess
import sys

import pytest

import ravu_inference.em_invoker as package
from ravu_inference.em_invoker import build_em_invoker
from ravu_inference.em_invoker.em_invoker import BaseEMInvoker
from ravu_inference.schema import ModelId, ModelProvider as P

FACTORY = importlib.import_module("ravu_inference.em_invoker.build_em_invoker")
BUILD_LOG = "ravu_inference.utils.build_invoker"

# Provider, module, class: the table's rows and the package's exports, in order.
ROWS = [
    ("azure-openai", "azure_openai_em_invoker", "AzureOpenAIEMInvoker"),
    ("bedrock", "bedrock_em_invoker", "BedrockEMInvoker"),
    ("cohere", "cohere_em_invoker", "CohereEMInvoker"),
    ("google", "google_em_invoker", "GoogleEMInvoker"),
    ("huggingface", "huggingface_em_invoker", "HuggingFaceEMInvoker"),
    ("jina", "jina_em_invoker", "JinaEMInvoker"),
    ("langchain", "langchain_em_invoker", "LangChainEMInvoker"),
    ("openai", "openai_em_invoker", "OpenAIEMInvoker"),
    ("snowflake", "snowflake_em_invoker", "SnowflakeEMInvoker"),
    ("twelvelabs", "twelvelabs_em_invoker", "TwelveLabsEMInvoker"),
    ("vllm", "vllm_em_invoker", "VLLMEMInvoker"),
    ("voyage", "voyage_em_invoker", "VoyageEMInvoker"),
]
# Invokers built on branches of their own; every other row must be in this build.
PENDING = {"BedrockEMInvoker", "LangChainEMInvoker", "SnowflakeEMInvoker", "TwelveLabsEMInvoker"}


def built_class(module, name):
    try:
        return getattr(importlib.import_module(f"ravu_inference.em_invoker.{module}"), name)
    except (ModuleNotFoundError, AttributeError):
        assert name in PENDING, f"{name} is missing from this build"
        return None


BUILT = [(p, m, c) for p, m, c in ROWS if built_class(m, c)]


def test_table_holds_each_built_class_by_its_module_in_order():
    table = FACTORY.PROVIDER_TO_EM_INVOKER_MAP
    assert table is FACTORY.PROVIDER_TO_EM_INVOKER_MAP  # made once
    assert [(k, v) for k, v in table.items()] == [(P(p), built_class(m, c)) for p, m, c in BUILT]
    assert all(type(k) is P and issubclass(v, BaseEMInvoker) for k, v in table.items())
    assert table["openai"] is table[P.OPENAI]  # a plain provider string finds the row


def test_package_surface():
    assert package.__doc__ == "Modules concerning the embedding model invokers used in Gen AI applications."
    assert FACTORY.__doc__ == "Defines a convenience function to build an embedding model invoker."
    assert package.__all__ == [c for _, _, c in BUILT] + ["build_em_invoker"]
    namespace = {}
    exec("from ravu_inference.em_invoker import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(package.__all__)
    for _, module, name in BUILT:
        assert namespace[name] is getattr(package, name) is built_class(module, name)
    assert package.build_em_invoker is FACTORY.build_em_invoker is build_em_invoker
    assert not {"PROVIDER_TO_EM_INVOKER_MAP", "BaseEMInvoker"} & set(package.__all__)


class Recorder:
    """Stands for a provider class: keeps the keyword arguments it is built with."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


@pytest.fixture
def recorders(monkeypatch):
    """Every embedding provider served by Recorder, whether or not its class is built."""
    monkeypatch.setattr(FACTORY, "PROVIDER_TO_EM_INVOKER_MAP", {P(p): Recorder for p, _, _ in ROWS})


AZURE = "https://res.example/openai/v1"
URL = "http://127.0.0.1:9/v1"


@pytest.mark.parametrize("model_id, credentials, expected", [
    (f"azure-openai/{AZURE}:deploy", "k", {"azure_endpoint": AZURE, "azure_deployment": "deploy", "api_key": "k"}),
    ("bedrock/cohere.embed-english-v3", {"access_key_id": "AK"},
     {"model_name": "cohere.embed-english-v3", "access_key_id": "AK", "secret_access_key": None}),
    ("bedrock/amazon.titan-embed-text-v2:0", "k", {"model_name": "amazon.titan-embed-text-v2:0", "api_key": "k"}),
    ("cohere/embed-v4.0", "k", {"model_name": "embed-v4.0", "api_key": "k"}),
    (f"cohere/{URL}:embed-v4.0", None, {"base_url": URL, "model_name": "embed-v4.0"}),
    ("google/text-embedding-004", "/keys/sa.json", {"model_name": "text-embedding-004", "credentials_path": "/keys/sa.json"}),
    ("google/text-embedding-004", "/keys/sa.JSON", {"model_name": "text-embedding-004", "api_key": "/keys/sa.JSON"}),
    ("google/text-embedding-004", {"type": "service_account"},
     {"model_name": "text-embedding-004", "credentials_info": {"type": "service_account"}}),
    ("huggingface/sentence-transformers/all-MiniLM-L6-v2", "hf",
     {"model_name": "sentence-transformers/all-MiniLM-L6-v2", "api_key": "hf"}),
    (f"jina/{URL}:jina-embeddings-v3", "k", {"base_url": URL, "model_name": "jina-embeddings-v3", "api_key": "k"}),
    ("langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small", {"api_key": "k"},
     {"model_class_path": "langchain_openai.OpenAIEmbeddings", "model_name": "text-embedding-3-small",
      "model_kwargs": {"api_key": "k"}}),
    ("openai/text-embedding-3-small", None, {"model_name": "text-embedding-3-small"}),
    (f"openai/{URL}:text-embedding-3-small", "k", {"base_url": URL, "model_name": "text-embedding-3-small", "api_key": "k"}),
    ("snowflake/snowflake-arctic-embed-m-v1.5", None, {"model_name": "snowflake-arctic-embed-m-v1.5"}),
    ("twelvelabs/Marengo-retrieval-2.7", "k", {"model_name": "Marengo-retrieval-2.7", "api_key": "k"}),
    (f"vllm/{URL}:bge-m3", None, {"base_url": URL, "model_name": "bge-m3"}),
    ("voyage/voyage-3.5-lite", "k", {"model_name": "voyage-3.5-lite", "api_key": "k"}),
    (ModelId(provider=P.OPENAI, name="small"), "k", {"model_name": "small", "api_key": "k"}),
])
def test_ids_and_credentials_per_provider(recorders, model_id, credentials, expected):
    assert build_em_invoker(model_id, credentials).kwargs == expected


def test_langchain_credentials_merge_into_a_new_model_kwargs(recorders):
    inner = {"check_embedding_ctx_length": False, "api_key": "old"}
    config = {"model_kwargs": inner, "model_name": "replaced"}
    before = copy.deepcopy(config)
    built = build_em_invoker("langchain/pkg.Embeddings:m", {"api_key": "new", "base_url": URL}, config)
    assert built.kwargs["model_kwargs"] == {"check_embedding_ctx_length": False, "api_key": "new", "base_url": URL}
    assert built.kwargs["model_name"] == "m"
    assert config == before and config["model_kwargs"] is inner


@pytest.mark.parametrize("provider", [p for p, _, _ in ROWS if p not in ("bedrock", "google", "langchain")])
def test_a_credentials_mapping_is_refused_where_the_invoker_takes_none(recorders, provider):
    model_id = f"{provider}/{AZURE}:m" if provider == "azure-openai" else f"{provider}/m"
    with pytest.raises(ValueError, match=f"^Credentials for provider '{provider}' must be given as text") as err:
        build_em_invoker(model_id, {"api_key": "V-SECRET"})
    assert "V-SECRET" not in str(err.value)


def test_unknown_provider_lists_the_table(recorders):
    with pytest.raises(ValueError) as err:
        build_em_invoker("anthropic/claude", {"api_key": "k"})
    assert str(err.value) == "\n".join(
        ["Invalid model provider: 'anthropic'.", "Valid providers include:"] + [f"- '{p}'" for p, _, _ in ROWS])


def test_a_provider_whose_class_is_missing_is_refused_by_name(monkeypatch):
    table = {k: v for k, v in FACTORY.PROVIDER_TO_EM_INVOKER_MAP.items() if k != P.COHERE}
    monkeypatch.setattr(FACTORY, "PROVIDER_TO_EM_INVOKER_MAP", table)
    with pytest.raises(ValueError, match=r"^Model provider 'cohere' is not supported yet: its EM invoker "
                                         r"`CohereEMInvoker` is not available\.$"):
        build_em_invoker("cohere/embed-v4.0", "k")


@pytest.mark.parametrize("model_id, config, name", [
    ("openai/text-embedding-3-small", None, "text-embedding-3-small"),
    (f"openai/{URL}:nomic", None, "nomic"),
    (f"azure-openai/{AZURE}:deploy", None, "deploy"),
    ("cohere/embed-v4.0", None, "embed-v4.0"),
    ("google/text-embedding-004", None, "text-embedding-004"),
    ("huggingface/sentence-transformers/all-MiniLM-L6-v2", None, "sentence-transformers/all-MiniLM-L6-v2"),
    ("jina/jina-embeddings-v3", None, "jina-embeddings-v3"),
    (f"vllm/{URL}:bge-m3", None, "bge-m3"),
    ("voyage/voyage-3.5-lite", {"retry_config": {"timeout": 5.0}}, "voyage-3.5-lite"),
])
def test_builds_the_real_classes(model_id, config, name):
    invoker = build_em_invoker(model_id, "key-1", config)
    provider = model_id.split("/")[0]
    assert type(invoker) is FACTORY.PROVIDER_TO_EM_INVOKER_MAP[provider]
    assert invoker.model_name == name and invoker.model_provider == provider


@pytest.fixture
def build_log(caplog):
    caplog.set_level(logging.INFO, logger=BUILD_LOG)
    return lambda: [r.getMessage() for r in caplog.records if r.name == BUILD_LOG]


def test_log_line_shows_no_secret_of_the_configuration(recorders, build_log):
    config = {
        "connection_config": {"account": "acme", "user": "svc", "password": "V01", "passcode": "V02",
                              "token": "V03", "private_key": "V04", "private_key_file_pwd": "V05",
                              "session_parameters": {"QUERY_TAG": "t", "oauth_client_secret": "V06"}},
        "model_kwargs": {"api_key": "V07", "aws_session_token": "V08", "headers": {"X-Passcode": "V09", "X-Auth": "V13"},
                         "max_tokens": 64, "region_name": "us-east-1"},
        "api_key": "V10", "client_config": {"lifecycle": "persistent"},
    }
    build_em_invoker("snowflake/arctic", None, config)
    build_em_invoker("bedrock/titan", {"access_key_id": "V11", "secret_access_key": "V12"}, config)
    first, second = build_log()
    assert first.startswith("Building 'Recorder' with the following config:\n{'connection_config': {'account': 'acme'")
    for line in (first, second):
        assert not any(f"V{i:02}" in line for i in range(1, 14)), line
        for shown in ("'user': 'svc'", "'QUERY_TAG': 't'", "'max_tokens': 64", "'region_name': 'us-east-1'"):
            assert shown in line
        assert "'passcode': '***'" in line and "'X-Passcode': '***'" in line


def test_a_class_is_found_by_its_module_when_the_table_is_first_used():
    # A fresh interpreter, so the table is not made yet; the module may come after the package.
    code = """
import json, sys, types
import ravu_inference
fake = types.ModuleType("ravu_inference.em_invoker.twelvelabs_em_invoker")
class TwelveLabsEMInvoker:
    def __init__(self, model_name, api_key=None):
        self.seen = [model_name, api_key]
fake.TwelveLabsEMInvoker = TwelveLabsEMInvoker
sys.modules[fake.__name__] = fake
from ravu_inference.em_invoker.build_em_invoker import PROVIDER_TO_EM_INVOKER_MAP as table, build_em_invoker
invoker = build_em_invoker("twelvelabs/Marengo-retrieval-2.7", "k")
print(json.dumps([[p.value for p in table], type(invoker) is TwelveLabsEMInvoker, invoker.seen]))
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    providers, found, seen = json.loads(out.stdout)
    assert found and seen == ["Marengo-retrieval-2.7", "k"]
    assert providers == [p for p, m, c in ROWS if p == "twelvelabs" or (p, m, c) in BUILT]


@pytest.mark.parametrize("model_id", ["openai/http://127.0.0.1:9/v1", "vllm/127.0.0.1:9/v1:m",
                                      "voyage/http://127.0.0.1:9:voyage-3"])
def test_an_id_holding_an_address_is_refused_as_for_every_builder(model_id):
    with pytest.raises(ValueError, match="^Invalid format: "):
        build_em_invoker(model_id, "key")
