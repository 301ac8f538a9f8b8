import pytest

from ravu_inference.schema import OTEL_PROVIDER_MAPPING, ModelProvider, OTelProvider
from ravu_inference.schema import otel


def reported(provider):
    return OTEL_PROVIDER_MAPPING.get(provider, str(provider))


@pytest.mark.parametrize("provider,name", [
    ("openai-chat-completions", "openai"), ("azure-openai", "azure.ai.openai"),
    ("xai", "x_ai"), ("bedrock", "aws.bedrock"), ("anthropic", "anthropic"), ("openai", "openai"),
    (ModelProvider.XAI, "x_ai"),
])
def test_reported_names(provider, name):
    assert reported(provider) == name


def test_constants_and_table():
    assert list(OTEL_PROVIDER_MAPPING) == ["azure-openai", "bedrock", "openai-chat-completions", "xai"]
    assert (OTelProvider.GOOGLE_GENAI, OTelProvider.GOOGLE_VERTEXAI) == ("gcp.gen_ai", "gcp.vertex_ai")
    assert "gcp.gen_ai" not in OTEL_PROVIDER_MAPPING.values()
    assert OTelProvider.__doc__ == "OpenTelemetry GenAI specific provider names."
    assert otel.OTelProvider is OTelProvider and not isinstance(OTelProvider.XAI, type)
