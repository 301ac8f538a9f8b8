import pytest
from fakes.openai_responses import minimal_reply, route_reply

from ravu_inference.exceptions import ProviderInvalidArgsError
from ravu_inference.lm_invoker import AzureOpenAILMInvoker

ENDPOINT = "https://res.openai.azure.com/openai/v1"


def test_key_resolution(monkeypatch):
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "env-key")
    assert AzureOpenAILMInvoker(ENDPOINT, "dep", api_key="given").client_kwargs["api_key"] == "given"
    assert AzureOpenAILMInvoker(ENDPOINT, "dep", api_key="").client_kwargs["api_key"] == "env-key"
    monkeypatch.delenv("AZURE_OPENAI_API_KEY")
    with pytest.raises(ValueError, match="`AZURE_OPENAI_API_KEY` environment variable must be set"):
        AzureOpenAILMInvoker("https://wrong", "dep")


@pytest.mark.parametrize("endpoint", [ENDPOINT + "/", ENDPOINT + "/chat", "https://res.openai.azure.com/OPENAI/V1"])
def test_endpoint_must_end_with_the_version_path(endpoint):
    with pytest.raises(ProviderInvalidArgsError) as info:
        AzureOpenAILMInvoker(endpoint, "dep", api_key="k")
    assert f"must end with '/openai/v1'. Received: '{endpoint}'." in str(info.value)


def test_endpoint_credentials_are_redacted_in_the_error():
    class Mine(AzureOpenAILMInvoker):
        pass

    with pytest.raises(ProviderInvalidArgsError) as info:
        Mine("https://user:secret@res.example/openai/v1/?sig=abc", "dep", api_key="k")
    text = str(info.value)
    assert "secret" not in text and "abc" not in text and "Mine" in text


def test_model_identity_and_client_options():
    inv = AzureOpenAILMInvoker(ENDPOINT, "gpt-dep", api_key="k",
                               model_kwargs={"base_url": "x", "api_key": "y", "default_headers": {"h": "1"}})
    assert inv.model_provider == "azure-openai" and inv.model_name == "gpt-dep"
    assert ENDPOINT in inv.model_id and "gpt-dep" in inv.model_id
    assert inv.client_kwargs == {"base_url": ENDPOINT, "api_key": "k", "default_headers": {"h": "1"},
                                 "timeout": 30.0, "max_retries": 0}
    assert inv._output_hooks == [] and inv._streaming_hooks == [] and inv.image_generation is False


async def test_requests_go_to_the_deployment(fake_server):
    route_reply(fake_server, minimal_reply("from azure"))
    inv = AzureOpenAILMInvoker(fake_server.url + "/openai/v1", "gpt-dep", api_key="az-key")
    fake_server.route("POST", "/openai/v1/responses", json=minimal_reply("from azure"))
    out = await inv.invoke("hi")
    assert out.text == "from azure"
    request = fake_server.requests[-1]
    assert request.path == "/openai/v1/responses" and request.json()["model"] == "gpt-dep"
    assert request.headers["Authorization"] == "Bearer az-key"
