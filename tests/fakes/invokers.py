"""Our LM invoker of each API family, pointed at a fake server of that API."""

from __future__ import annotations

from fakes import google_genai
from ravu_inference.lm_invoker import (AnthropicLMInvoker, BedrockLMInvoker, GoogleLMInvoker,
                                       OpenAIChatCompletionsLMInvoker, OpenAILMInvoker, XAILMInvoker)

APIS = ("chat", "responses", "anthropic", "google", "bedrock", "xai")


def lm_invoker(api: str, url: str, retry_config: dict, **kwargs):
    """The invoker of `api` (one of APIS) whose requests go to the server at `url` (for
    xAI, a cleartext gRPC server's host:port); `kwargs` go to its constructor."""
    if api == "chat":
        return OpenAIChatCompletionsLMInvoker("m", api_key="k", base_url=url + "/v1", retry_config=retry_config,
                                              **kwargs)
    if api == "responses":
        return OpenAILMInvoker("gpt-test", api_key="k", base_url=url + "/v1", retry_config=retry_config, **kwargs)
    if api == "anthropic":
        return AnthropicLMInvoker("claude-test", api_key="k", model_kwargs={"base_url": url},
                                  retry_config=retry_config, **kwargs)
    if api == "google":
        inv = GoogleLMInvoker(google_genai.MODEL, api_key="k", retry_config=retry_config, **kwargs)
        inv.client_params["http_options"]["base_url"] = url
        return inv
    if api == "bedrock":
        return BedrockLMInvoker("m", model_kwargs={"endpoint_url": url}, retry_config=retry_config, **kwargs)
    if api == "xai":
        return XAILMInvoker("grok-test", api_key="k", retry_config=retry_config,
                            model_kwargs={"api_host": url, "use_insecure_channel": True}, **kwargs)
    raise ValueError(f"unknown API {api!r}")
