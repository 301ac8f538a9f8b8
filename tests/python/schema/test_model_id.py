import pytest

import ravu_inference.schema.model_id as model_id_module
from ravu_inference.schema import ModelId, ModelProvider

URL = "https://my-host.example:8000/v1"

PARSE_CASES = [
    ("anthropic/claude-sonnet-4-20250514", ModelProvider.ANTHROPIC, "claude-sonnet-4-20250514", None),
    ("bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0", ModelProvider.BEDROCK,
     "us.anthropic.claude-sonnet-4-20250514-v1:0", None),
    ("huggingface/sentence-transformers/all-MiniLM-L6-v2", ModelProvider.HUGGINGFACE,
     "sentence-transformers/all-MiniLM-L6-v2", None),
    ("litellm/openai/gpt-4o-mini", ModelProvider.LITELLM, "openai/gpt-4o-mini", None),
    ("langchain/langchain_openai.ChatOpenAI:gpt-4o-mini", ModelProvider.LANGCHAIN, "gpt-4o-mini",
     "langchain_openai.ChatOpenAI"),
    ("langchain/a.B:c:d", ModelProvider.LANGCHAIN, "c:d", "a.B"),
    ("langchain/:m", ModelProvider.LANGCHAIN, "m", ""),
    ("openai/gpt-5-nano", ModelProvider.OPENAI, "gpt-5-nano", None),
    ("vllm/model:tag", ModelProvider.VLLM, "model:tag", None),
    ("openai/", ModelProvider.OPENAI, "", None),
    ("openai/http://127.0.0.1:8000:model", ModelProvider.OPENAI, "model", "http://127.0.0.1:8000"),
    ("openai/http://[::1]:8000/v1:m", ModelProvider.OPENAI, "m", "http://[::1]:8000/v1"),
    ("vllm/http://host:8000/v1:meta-llama/Llama-3:8b", ModelProvider.VLLM, "meta-llama/Llama-3:8b",
     "http://host:8000/v1"),
    ("vllm/meta-llama/Llama-3:8b", ModelProvider.VLLM, "meta-llama/Llama-3:8b", None),
    ("openai/ft:gpt-4o-mini:org::abc123", ModelProvider.OPENAI, "ft:gpt-4o-mini:org::abc123", None),
    ("openai/http://host/a//b/:name:with:colons", ModelProvider.OPENAI, "name:with:colons",
     "http://host/a//b/"),
    ("datasaur/https://deploy.example/api/v1/abc", ModelProvider.DATASAUR, None,
     "https://deploy.example/api/v1/abc"),
    ("sea-lion/aisingapore/Gemma-SEA-LION", ModelProvider.SEA_LION, "aisingapore/Gemma-SEA-LION", None),
] + [
    (f"{p}/{URL}:my-model-name", ModelProvider(p), "my-model-name", URL)
    for p in ["openai", "cohere", "jina", "snowflake", "vllm", "azure-openai", "openai-chat-completions"]
]


@pytest.mark.parametrize("text,provider,name,path", PARSE_CASES)
def test_from_string_parses_every_provider_family(text, provider, name, path):
    model = ModelId.from_string(text)
    assert (model.provider, model.name, model.path) == (provider, name, path)
    assert model.provider is provider


@pytest.mark.parametrize("text,message", [
    ("gpt-5", "Invalid format: 'gpt-5'. Expected 'provider/model-name'."),
    ("azure-openai/my-deployment", "Invalid format: 'my-deployment'. Expected 'base-url:name'."),
    ("azure-openai/http://host", "Invalid format: 'http://host'. Expected 'base-url:name'."),
    # a rest holding an address, but not as base URL, ":" and name, is never a model name
    ("azure-openai/http://host:8000", "Invalid format: 'http://host:8000'. Expected 'base-url:name'."),
    ("openai/http://host:8000", "Invalid format: 'http://host:8000'. Expected 'base-url:name'."),
    ("openai/http://host", "Invalid format: 'http://host'. Expected 'base-url:name'."),
    ("openai-chat-completions/http://127.0.0.1:8000/v1",
     "Invalid format: 'http://127.0.0.1:8000/v1'. Expected 'base-url:name'."),
    ("openai-chat-completions/127.0.0.1:8000/v1:m", "Invalid format: '127.0.0.1:8000/v1:m'. Expected 'base-url:name'."),
    ("vllm/ftp://host/x:m", "Invalid format: 'ftp://host/x:m'. Expected 'base-url:name'."),
    # a provider whose ids take no base URL refuses one, naming where it goes
    ("anthropic/http://127.0.0.1:8000:model",
     "Invalid format: 'http://127.0.0.1:8000:model'. Provider 'anthropic' takes a model name in its id, not a base URL: "
     "give it in `config` as model_kwargs={'base_url': ...}, or set ANTHROPIC_BASE_URL."),
    ("sea-lion/https://api.example/v1:m",
     "Invalid format: 'https://api.example/v1:m'. Provider 'sea-lion' takes a model name in its id, not a base URL: "
     "for a server of your own that speaks the Chat Completions API, use the id "
     "'openai-chat-completions/<base-url>:<model-name>'."),
    ("voyage/https://api.example/v1:m",
     "Invalid format: 'https://api.example/v1:m'. Provider 'voyage' takes a model name in its id, not a base URL: "
     "give it in `config` as model_kwargs={'base_url': ...}."),
    ("langchain/a.B", "Invalid format: 'a.B'. Expected 'path:name'."),
    ("it's", "Invalid format: \"it's\". Expected 'provider/model-name'."),
])
def test_from_string_format_errors(text, message):
    with pytest.raises(ValueError) as info:
        ModelId.from_string(text)
    assert str(info.value) == message


def test_format_error_causes():
    with pytest.raises(ValueError) as info:
        ModelId.from_string("gpt-5")
    assert info.value.__cause__ is None
    with pytest.raises(ValueError) as info:
        ModelId.from_string("langchain/a.B")
    assert info.value.__cause__ is not None


@pytest.mark.parametrize("text", ["unknown/x", "/x", "OpenAI/gpt-5-nano"])
def test_unknown_providers_are_rejected(text):
    with pytest.raises(ValueError):
        ModelId.from_string(text)


def test_validation_map():
    vm = {ModelProvider.OPENAI: {"gpt-5-nano"}}
    assert ModelId.from_string("openai/gpt-5-nano", vm).name == "gpt-5-nano"
    with pytest.raises(ValueError) as info:
        ModelId.from_string("openai/gpt-4", vm)
    assert str(info.value) == "Invalid 'openai' model: 'gpt-4'. Valid model names: {'gpt-5-nano'}."
    assert ModelId.from_string("anthropic/anything", vm).name == "anything"
    # Text keys work too, and the check sees the name without its base URL.
    assert ModelId.from_string(f"vllm/{URL}:m", {"vllm": {"m"}}).path == URL
    with pytest.raises(ValueError, match="Valid model names: {}."):
        ModelId.from_string("openai/x", {"openai": set()})
    # An unknown key fails before the id is looked at.
    with pytest.raises(ValueError):
        ModelId.from_string("openai/gpt-5-nano", {"unknown": {"x"}})
    assert ModelId.from_string("openai/x", {}).name == "x"


@pytest.mark.parametrize("text,full,log", [
    ("openai/gpt-5-nano", "openai/gpt-5-nano", "openai/gpt-5-nano"),
    (f"openai/{URL}:m", f"openai/{URL}:m", "openai/m"),
    ("datasaur/https://d.example/x", "datasaur/https://d.example/x", "datasaur"),
    ("openai/", "openai/", "openai"),
    ("langchain/:m", "langchain/m", "langchain/m"),
])
def test_printers(text, full, log):
    model = ModelId.from_string(text)
    assert model.to_string() == full
    assert model.to_log_string() == log


@pytest.mark.parametrize("text,_p,_n,path", PARSE_CASES)
def test_printing_and_parsing_again(text, _p, _n, path):
    model = ModelId.from_string(text)
    if path != "":
        assert ModelId.from_string(model.to_string()) == model


def test_langchain_empty_path_does_not_round_trip():
    printed = ModelId.from_string("langchain/:m").to_string()
    with pytest.raises(ValueError):
        ModelId.from_string(printed)


def test_record_behaviour():
    model = ModelId(provider="openai", name="gpt-5")
    assert model.provider is ModelProvider.OPENAI and model.path is None
    with pytest.raises(ValueError):
        ModelId(provider="nope")

    class Sub(ModelId):
        pass

    assert type(Sub.from_string("openai/x")) is Sub
    assert ModelId._parse_path("x", True, True) == (None, "x")
    assert ModelId.model_validate({"provider": "xai", "name": "grok"}).model_dump() == {
        "provider": ModelProvider.XAI, "name": "grok", "path": None}


def test_module_constants():
    m = model_id_module
    assert (m.PROVIDER_SEPARATOR, m.PATH_SEPARATOR) == ("/", ":")
    assert m.URL_NAME_REGEX_PATTERN == r"^(https?://(?:\[[0-9A-Fa-f:.]+\]|[^:\s/\[\]]+)(?::\d+)?+(?:/[^:\s/]*)*/?):(.+)$"
    assert m.PROVIDERS_OPTIONAL_PATH == {
        ModelProvider.COHERE, ModelProvider.JINA, ModelProvider.OPENAI,
        ModelProvider.OPENAI_CHAT_COMPLETIONS, ModelProvider.SNOWFLAKE, ModelProvider.VLLM}
    assert m.PROVIDERS_SUPPORT_PATH == m.PROVIDERS_OPTIONAL_PATH | {
        ModelProvider.AZURE_OPENAI, ModelProvider.LANGCHAIN}
    assert len(m.PROVIDERS_SUPPORT_PATH) == 8


def test_provider_members_in_order():
    values = [p.value for p in ModelProvider]
    assert len(values) == 29
    assert values.index("portkey") == values.index("openai") + 1
    assert values.index("openai-chat-completions") == values.index("portkey") + 1
    others = [v for v in values if v != "portkey"]
    assert others == sorted(others)
    assert ModelProvider.__doc__ == "Defines the supported model providers."
    assert ModelProvider.SEA_LION == "sea-lion"
