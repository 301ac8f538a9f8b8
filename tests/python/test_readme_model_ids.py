"""The README's word on model ids, tried: each id form and credential it names builds an
invoker through its factory, an id that names a server sends its requests there, and an
id holding a URL that its provider does not take is refused, naming where the URL goes."""

import importlib
import re
from pathlib import Path

import pytest

from ravu_inference.em_invoker import HuggingFaceEMInvoker, build_em_invoker
from ravu_inference.exceptions import BaseInvokerError, ProviderInvalidArgsError
from ravu_inference.lm_invoker import build_lm_invoker
from ravu_inference.schema import ModelId, ModelProvider as P

RETRY = {"retry_config": {"max_retries": 0, "timeout": 10}}
KEYS = {"access_key_id": "AKIAEXAMPLE", "secret_access_key": "secret"}
# Ids whose provider takes a base URL in them, per factory, as the README lists them.
LM_URL_IDS = {"openai", "openai-chat-completions", "snowflake", "azure-openai", "datasaur", "langchain"}
EM_URL_IDS = {"openai", "cohere", "jina", "vllm", "azure-openai", "langchain"}
# The providers either factory builds an invoker of.
LM_FACTORY = importlib.import_module("ravu_inference.lm_invoker.build_lm_invoker")
EM_FACTORY = importlib.import_module("ravu_inference.em_invoker.build_em_invoker")
BUILT = {str(p) for p in [*LM_FACTORY.PROVIDER_TO_LM_INVOKER_MAP, *EM_FACTORY.PROVIDER_TO_EM_INVOKER_MAP]}
README = (Path(__file__).resolve().parents[2] / "README.md").read_text()


async def reached(fake_server, invoker, call="hi"):
    """The path of the one request `invoker` sent the fake for `call` (the fake answers 404)."""
    with pytest.raises(BaseInvokerError):
        await invoker.invoke(call)
    (request,) = fake_server.requests
    return request.path


# Each provider that takes a base URL: how it is given ({base} a URL with a path of its own,
# {url} the fake's root), the credentials, the config, and what the README says the client
# appends to it (the `<base>` form of its lists), which is the path the request reaches.
SENT = {
    "lm openai": (build_lm_invoker, "openai/{base}:m", "k", {}, "<base>/responses"),
    "lm openai-chat-completions": (build_lm_invoker, "openai-chat-completions/{base}:m", "k", {},
                                   "<base>/chat/completions"),
    "lm snowflake": (build_lm_invoker, "snowflake/{base}:m", "k", {}, "<base>/chat/completions"),
    "lm azure-openai": (build_lm_invoker, "azure-openai/{url}/openai/v1:m", "k", {}, "<endpoint>/responses"),
    "lm datasaur": (build_lm_invoker, "datasaur/{base}", "k", {}, "<address>/chat/completions"),
    "lm anthropic": (build_lm_invoker, "anthropic/m", "k", {"model_kwargs": {"base_url": "{base}"}},
                     "<base>/v1/messages"),
    "lm bedrock": (build_lm_invoker, "bedrock/m", KEYS, {"model_kwargs": {"endpoint_url": "{base}"}},
                   "<endpoint>/model/<model>/converse"),
    "lm google": (build_lm_invoker, "google/m", "k", {"env": "GOOGLE_GEMINI_BASE_URL"},
                  "<base>/v1beta/models/<model>:generateContent"),
    "lm portkey": (build_lm_invoker, "portkey/m", {"portkey_api_key": "pk", "provider": "openai", "api_key": "k"},
                   {"model_kwargs": {"base_url": "{base}"}}, "<base>/chat/completions"),
    "em openai": (build_em_invoker, "openai/{base}:m", "k", {}, "<base>/embeddings"),
    "em azure-openai": (build_em_invoker, "azure-openai/{url}/openai/v1:m", "k", {}, "<endpoint>/embeddings"),
    "em cohere": (build_em_invoker, "cohere/{base}:m", "k", {}, "<base>/v2/embed"),
    "em jina": (build_em_invoker, "jina/{base}:m", "k", {}, "<base>/embeddings"),
    "em vllm": (build_em_invoker, "vllm/{base}:m", "k", {}, "<base>/embeddings"),
    "em voyage": (build_em_invoker, "voyage/m", "k", {"model_kwargs": {"base_url": "{base}"}}, "<base>/embeddings"),
    "em twelvelabs": (build_em_invoker, "twelvelabs/m", "k", {"model_kwargs": {"base_url": "{base}"}},
                      "<base>/embed"),
    "em bedrock": (build_em_invoker, "bedrock/amazon.titan-embed-text-v2:0", KEYS,
                   {"model_kwargs": {"endpoint_url": "{base}"}}, "<endpoint>/model/<model>/invoke"),
    "em google": (build_em_invoker, "google/m", "k", {"env": "GOOGLE_GEMINI_BASE_URL"},
                  "<base>/v1beta/models/<model>:batchEmbedContents"),
    "em huggingface": (lambda url, key, config: HuggingFaceEMInvoker(url, api_key=key, **config), "{base}", "k", {},
                       "<url>"),
}
# Providers whose request bodies no schema of tests/fakes/schemas describes.
UNCHECKED = {"lm datasaur", "em jina", "em vllm", "em voyage"}


@pytest.mark.parametrize("case", list(SENT))
async def test_a_base_url_reaches_what_the_readme_says_the_client_appends(fake_server, monkeypatch, aws_env, case):
    build, model_id, credentials, config, form = SENT[case]
    assert f"`{form}`" in README  # the form is the README's
    base = fake_server.url + "/under/a/path"
    if env := config.get("env"):
        monkeypatch.setenv(env, base)
    config = {k: {kk: vv.format(base=base) for kk, vv in v.items()} for k, v in config.items() if k != "env"}
    if case in UNCHECKED:
        fake_server.request_schema = lambda request: None
    invoker = build(model_id.format(url=fake_server.url, base=base), credentials, config | RETRY)
    root = "/openai/v1" if "azure" in case else "/under/a/path"
    want = re.sub(r"^<\w+>", root, form).replace("<model>", model_id.partition("/")[2])
    assert await reached(fake_server, invoker) == want


@pytest.mark.parametrize("build, model_id, credentials, config", [
    (build_lm_invoker, "bedrock/m", KEYS, {"model_kwargs": {"endpoint_url": "http://127.0.0.1:9"}}),
    (build_lm_invoker, "bedrock/m", None, {"model_kwargs": {"endpoint_url": "http://127.0.0.1:9"}}),
    (build_lm_invoker, "xai/grok", "k", {"model_kwargs": {"api_host": "127.0.0.1:9", "use_insecure_channel": True}}),
    (build_lm_invoker, "langchain/langchain_openai.ChatOpenAI:gpt-test", {"api_key": "k"}, {}),
    (build_lm_invoker, "groq/llama", "k", {}),
    (build_em_invoker, "bedrock/amazon.titan-embed-text-v2:0", KEYS,
     {"model_kwargs": {"endpoint_url": "http://127.0.0.1:9"}}),
    (build_em_invoker, "twelvelabs/marengo", "k", {"model_kwargs": {"base_url": "http://127.0.0.1:9"}}),
    (build_em_invoker, "cohere/{url}:embed", "k", {}),
    (build_em_invoker, "vllm/{url}:m", "k", {}),
    (build_em_invoker, "jina/{url}:m", "k", {}),
    (build_em_invoker, "voyage/voyage-3", "k", {"model_kwargs": {"base_url": "http://127.0.0.1:9"}}),
    (build_em_invoker, "google/gemini-embedding", "k", {}),
    (build_em_invoker, "snowflake/snowflake-arctic-embed-m", None, {"connection_config": {"account": "a"}}),
], ids=["bedrock-keys", "bedrock-chain", "xai", "langchain", "groq", "bedrock-em", "twelvelabs", "cohere",
        "vllm", "jina", "voyage", "google-em", "snowflake-em"])
def test_each_other_form_the_readme_names_builds(aws_env, build, model_id, credentials, config):
    assert build(model_id.format(url="http://127.0.0.1:9/v1"), credentials, config) is not None


@pytest.mark.parametrize("build, model_id, config", [
    (build_lm_invoker, "bedrock/m", {"model_kwargs": {"endpoint_url": "http://127.0.0.1:9"}}),
    (build_lm_invoker, "litellm/openai/gpt-test", {}),
    (build_em_invoker, "snowflake/snowflake-arctic-embed-m", {"connection_config": {"account": "a"}}),
])
def test_a_text_where_a_provider_takes_no_key_is_refused_about_api_key(aws_env, build, model_id, config):
    with pytest.raises(TypeError, match="api_key"):
        build(model_id, "k", config)


@pytest.mark.parametrize("provider", sorted(BUILT - LM_URL_IDS - EM_URL_IDS))
def test_an_id_holding_a_url_its_provider_does_not_take_names_where_it_goes(provider):
    with pytest.raises(ValueError) as caught:
        ModelId.from_string(f"{provider}/http://127.0.0.1:9/v1:m")
    message = str(caught.value)
    assert re.search(rf"Provider '{re.escape(provider)}' takes a model name in its id, not a base URL: \S", message), message


def test_an_azure_endpoint_not_ending_in_openai_v1_is_refused():
    with pytest.raises(ProviderInvalidArgsError, match="must end with '/openai/v1'"):
        build_lm_invoker("azure-openai/https://r.openai.azure.com:dep", "k")
    with pytest.raises(ProviderInvalidArgsError, match="must end with '/openai/v1'"):
        build_em_invoker("azure-openai/https://r.openai.azure.com:dep", "k")


def test_snowflake_embeddings_refuse_a_base_url_naming_the_connection():
    with pytest.raises(ValueError, match=re.escape("connection_config={...}")):
        build_em_invoker("snowflake/https://acct.snowflakecomputing.com:m", None,
                         {"connection_config": {"account": "a"}})
