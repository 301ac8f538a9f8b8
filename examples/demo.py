"""A short tour of what the library offers so far: model ids parsed and printed."""

import logging

from ravu_inference.schema import ModelId, ModelProvider, OTEL_PROVIDER_MAPPING

logging.basicConfig(level=logging.INFO, format="%(message)s")

IDS = [
    "openai/gpt-5-nano",
    "anthropic/claude-sonnet-4-20250514",
    "bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0",
    "azure-openai/https://my-resource.openai.azure.com/openai/v1:gpt-4o",
    "langchain/langchain_openai.ChatOpenAI:gpt-4o-mini",
    "vllm/http://localhost:8000/v1:meta-llama/Llama-3.1-8B",
]

for text in IDS:
    model = ModelId.from_string(text)
    provider = OTEL_PROVIDER_MAPPING.get(model.provider, model.provider.value)
    print(f"{model.to_log_string():55} provider={provider:16} path={model.path}")
    assert ModelId.from_string(model.to_string()) == model

try:
    ModelId.from_string("gpt-5")
except ValueError as error:
    print(f"rejected: {error}")

print(f"{len(ModelProvider)} providers known")
