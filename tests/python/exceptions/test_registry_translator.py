import asyncio

import pytest

import ravu_inference._http as our_http
import ravu_inference.exceptions as package
from fakes.errors import fabricate
from ravu_inference.exceptions import (
    APIConnectionError,
    APITimeoutError,
    InvokerErrorTranslator,
    InvokerRuntimeError,
    ProviderRateLimitError,
)
from ravu_inference.exceptions.error_extractor import (
    EXTRACTOR_MAP,
    CommonErrorExtractor,
    get_all_provider_extractors,
    get_error_extractor,
)
from ravu_inference.exceptions.error_extractor.langchain_extractor import LangChainErrorExtractor
from ravu_inference.exceptions.extractor_strategy import CommonExtractionStrategy
from ravu_inference.schema import ModelProvider

ROWS = [
    ("ANTHROPIC", "AnthropicErrorExtractor", ["Anthropic"]),
    ("AZURE_OPENAI", "OpenAIErrorExtractor", ["OpenAI"]),
    ("BEDROCK", "BedrockErrorExtractor", ["Bedrock"]),
    ("COHERE", "CohereErrorExtractor", ["Cohere"]),
    ("DATASAUR", "OpenAIErrorExtractor", ["OpenAI"]),
    ("DEEPSEEK", "OpenAIErrorExtractor", ["OpenAI"]),
    ("GOOGLE", "GoogleErrorExtractor", ["Google"]),
    ("JINA", "JinaErrorExtractor", ["Jina"]),
    ("LANGCHAIN", "LangChainErrorExtractor",
     ["LangChain", "OpenAI", "Anthropic", "Bedrock", "Cohere", "Google"]),
    ("LITELLM", "LiteLLMErrorExtractor", ["LiteLLM"]),
    ("OPENAI", "OpenAIErrorExtractor", ["OpenAI"]),
    ("OPENAI_CHAT_COMPLETIONS", "OpenAIErrorExtractor", ["OpenAI"]),
    ("OPENROUTER", "TypeSafeErrorExtractor", ["TypeSafe", "OpenRouterOpenAI"]),
    ("PORTKEY", "OpenAIErrorExtractor", ["OpenAI"]),
    ("SEA_LION", "OpenAIErrorExtractor", ["OpenAI"]),
    ("TWELVELABS", "TwelveLabsErrorExtractor", ["TwelveLabs"]),
    ("TYPESAFE", "TypeSafeErrorExtractor", ["TypeSafe"]),
    ("VOYAGE", "VoyageErrorExtractor", ["Voyage"]),
    ("XAI", "XAIErrorExtractor", ["XAI"]),
]
WITHOUT_ROW = ["ALIBABA", "DEEPINFRA", "GROQ", "HUGGINGFACE", "MOONSHOTAI", "NOVITAAI", "SNOWFLAKE",
               "TOGETHERAI", "VLLM", "ZAI"]


def chain(extractor):
    return [type(s).__name__.removesuffix("ExtractionStrategy") for s in extractor._extractors]


def test_registry_rows_in_order():
    assert list(EXTRACTOR_MAP) == [getattr(ModelProvider, p) for p, _, _ in ROWS]
    for provider, name, strategies in ROWS:
        cls = EXTRACTOR_MAP[getattr(ModelProvider, provider)]
        assert cls.__name__ == cls.__qualname__ == name
        assert chain(cls()) == strategies + ["Common"]
    assert len({id(c) for c in EXTRACTOR_MAP.values()}) == 19
    assert set(p.name for p in ModelProvider) == {p for p, _, _ in ROWS} | set(WITHOUT_ROW)


def test_lookups():
    assert get_error_extractor(ModelProvider.OPENAI) is get_error_extractor("openai")
    assert get_error_extractor(ModelProvider.OPENAI) is not get_error_extractor(ModelProvider.DEEPSEEK)
    assert get_error_extractor(ModelProvider.LANGCHAIN) is not LangChainErrorExtractor
    assert chain(LangChainErrorExtractor()) == chain(get_error_extractor("langchain")())
    for provider in WITHOUT_ROW + ["no-such-provider"]:
        assert get_error_extractor(getattr(ModelProvider, provider, provider)) is CommonErrorExtractor
    first, second = get_all_provider_extractors(), get_all_provider_extractors()
    assert len(first) == 19 and type(first[0]).__name__ == "AnthropicErrorExtractor"
    assert type(first[-1]).__name__ == "XAIErrorExtractor"
    assert all(a is not b for a, b in zip(first, second))


def test_package_surfaces():
    assert package.__all__[3] == "InvokerErrorTranslator" and len(package.__all__) == 21
    import ravu_inference.exceptions.error_extractor as ee
    import ravu_inference.exceptions.extractor_strategy as es
    assert ee.__all__ == ["EXTRACTOR_MAP", "CommonErrorExtractor", "get_all_provider_extractors",
                          "get_error_extractor"]
    assert len(es.__all__) == 12 and "JinaExtractionStrategy" not in es.__all__
    for name in package.__all__ + ee.__all__ + es.__all__:
        assert getattr(package, name, None) is not None or hasattr(ee, name) or hasattr(es, name)


def test_translator():
    translate = InvokerErrorTranslator(ModelProvider.OPENAI, "OpenAILMInvoker")
    own = ProviderRateLimitError(class_name="Elsewhere")
    assert translate(own) is own
    connect = translate(our_http.ConnectError("refused (GET https://h/x)"))
    assert type(connect) is APIConnectionError and connect.class_name == "OpenAILMInvoker"
    assert type(translate(fabricate("httpx.ReadTimeout"))) is APITimeoutError

    raw = ValueError("surprise")
    error = InvokerErrorTranslator(ModelProvider.GROQ, "GroqInvoker")(raw)
    assert type(error) is InvokerRuntimeError and error.class_name == "GroqInvoker"
    assert error.debug_info["error_type"] == "ValueError"
    assert error.debug_info["original_message"] == "surprise"
    assert type(translate._extractor).__name__ == "OpenAIErrorExtractor"


@pytest.mark.parametrize("provider", ["openai", "anthropic", "langchain", "openrouter", "groq"])
def test_translator_returns_never_raises(provider):
    translate = InvokerErrorTranslator(provider, "C")
    for error in (ValueError(), TimeoutError(), RuntimeError("x"), fabricate("openai.Weird", "")):
        assert isinstance(translate(error), package.BaseInvokerError)


def test_factory_failure_reaches_the_caller_with_the_raw_error_as_cause(monkeypatch):
    from ravu_inference.exceptions.extractor_strategy.openai_strategy import OpenAIExtractionStrategy

    def broken(**kwargs):
        raise LookupError("factory broke")

    monkeypatch.setitem(OpenAIExtractionStrategy.exception_mapping, "openai.RateLimitError", broken)
    raw = fabricate("openai.RateLimitError", "slow")
    with pytest.raises(LookupError) as info:
        InvokerErrorTranslator("openai", "C")(raw)
    assert info.value.__cause__ is raw


def test_cancellation_passes_through_every_reader():
    class Cancelling(Exception):
        def __getattr__(self, name):
            raise asyncio.CancelledError()

        def code(self):
            raise asyncio.CancelledError()

    for provider, _, _ in ROWS:
        extractor = get_error_extractor(getattr(ModelProvider, provider))()
        with pytest.raises(asyncio.CancelledError):
            extractor.resolve(Cancelling("x"), class_name="C")


def test_common_extractor_is_last_once():
    for cls in EXTRACTOR_MAP.values():
        kinds = [type(s) for s in cls()._extractors]
        assert kinds.count(CommonExtractionStrategy) == 1 and kinds[-1] is CommonExtractionStrategy
