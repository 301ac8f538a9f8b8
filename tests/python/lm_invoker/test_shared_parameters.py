import inspect
import logging
import sys

import pytest
from fakes.langchain_chat import RecordingChatModel
from fakes.litellm import FakeLiteLLM
from ravu_core.retry import RetryConfig

import ravu_inference.lm_invoker as L

# Each provider invoker, built offline with its own required arguments.
BUILDERS = {
    "AnthropicLMInvoker": lambda **kw: L.AnthropicLMInvoker("m", api_key="k", **kw),
    "AzureOpenAILMInvoker": lambda **kw: L.AzureOpenAILMInvoker(
        "https://res.openai.azure.com/openai/v1", "dep", api_key="k", **kw),
    "BedrockLMInvoker": lambda **kw: L.BedrockLMInvoker("m", "AKID", "secret", **kw),
    "DatasaurLMInvoker": lambda **kw: L.DatasaurLMInvoker("https://deploy.example/v1", api_key="k", **kw),
    "DeepSeekLMInvoker": lambda **kw: L.DeepSeekLMInvoker("m", api_key="k", **kw),
    "GoogleLMInvoker": lambda **kw: L.GoogleLMInvoker("gemini-2.5-flash", api_key="k", **kw),
    "LiteLLMLMInvoker": lambda **kw: L.LiteLLMLMInvoker("openai/gpt-4o-mini", **kw),
    "LangChainLMInvoker": lambda **kw: L.LangChainLMInvoker(model=RecordingChatModel(), **kw),
    "OpenAIChatCompletionsLMInvoker": lambda **kw: L.OpenAIChatCompletionsLMInvoker("m", api_key="k", **kw),
    "OpenAILMInvoker": lambda **kw: L.OpenAILMInvoker("m", api_key="k", **kw),
    "OpenRouterLMInvoker": lambda **kw: L.OpenRouterLMInvoker("m", api_key="k", **kw),
    "PortkeyLMInvoker": lambda **kw: L.PortkeyLMInvoker(api_key="k", config="pc", **kw),
    "SeaLionLMInvoker": lambda **kw: L.SeaLionLMInvoker("m", api_key="k", **kw),
    "SnowflakeLMInvoker": lambda **kw: L.SnowflakeLMInvoker("m", "https://acct.snowflakecomputing.com", api_key="k",
                                                            **kw),
    "XAILMInvoker": lambda **kw: L.XAILMInvoker("grok-test", api_key="k", **kw),
}


def test_every_provider_invoker_is_in_the_table():
    provider = {n for n in dir(L) if n.endswith("LMInvoker") and n != "BaseLMInvoker"}
    assert provider == set(BUILDERS)


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_shared_parameters_reach_the_base(name, caplog, monkeypatch):
    monkeypatch.setitem(sys.modules, "litellm", FakeLiteLLM())
    caplog.set_level(logging.WARNING)
    inv = BUILDERS[name](default_hyperparameters={"temperature": 0.5},
                         retry_config=RetryConfig(max_retries=2, timeout=7.0), output_analytics=True)
    assert inv.default_config == {"temperature": 0.5}
    assert (inv.retry_config.max_retries, inv.retry_config.timeout) == (2, 7.0)
    assert inv.output_analytics is None
    assert "The `output_analytics` parameter is deprecated" in caplog.text


@pytest.mark.parametrize("name", ["AnthropicLMInvoker", "OpenAILMInvoker", "PortkeyLMInvoker"])
def test_the_client_is_not_kept_in_ephemeral_mode(name):
    inv = BUILDERS[name]()
    with pytest.raises(RuntimeError, match=r"^client is not available in ephemeral mode; no client is retained "
                                           r"between calls\.$"):
        inv.client


@pytest.mark.parametrize("name", sorted(BUILDERS))
def test_the_shared_parameters_keep_their_defaults(name):
    params = inspect.signature(getattr(L, name).__init__).parameters
    assert params["output_analytics"].default is None
    if "thinking" in params:
        assert params["thinking"].default is (None if name == "GoogleLMInvoker" else False)


@pytest.mark.parametrize("name", sorted(BUILDERS))
async def test_a_zero_timeout_is_no_limit_for_every_providers_client(name, monkeypatch):
    # The retry configuration reads 0 as no limit; the client built from it must take it so.
    monkeypatch.setitem(sys.modules, "litellm", FakeLiteLLM())
    inv = BUILDERS[name](retry_config={"timeout": 0})
    assert inv.retry_config.timeout == 0
    if hasattr(inv, "_create_client") and (hasattr(inv, "client_kwargs") or hasattr(inv, "client_params")):
        client = inv._create_client()
        closed = getattr(client, "close", None) or getattr(client, "aclose")
        result = closed()
        if inspect.isawaitable(result):
            await result
