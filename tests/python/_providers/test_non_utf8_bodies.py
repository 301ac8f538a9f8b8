"""A whole (unstreamed) reply body that is not UTF-8, to every LM and embedding invoker
that reads one over HTTP: the call fails with ProviderInternalError naming the body and
the byte where it stops being UTF-8, never a bare Python error or "contact support".
The rule lives in the one JSON reading every reply goes through."""

import pytest
from fakes import anthropic, google_genai, openai_chat_completions as chat, openai_responses as responses
from fakes.bedrock import scripted
from fakes.invokers import lm_invoker

from ravu_inference.em_invoker import (AzureOpenAIEMInvoker, BedrockEMInvoker, CohereEMInvoker, GoogleEMInvoker,
                                       HuggingFaceEMInvoker, JinaEMInvoker, OpenAIEMInvoker, TwelveLabsEMInvoker,
                                       VLLMEMInvoker, VoyageEMInvoker)
from ravu_inference.exceptions import BaseInvokerError, ProviderInternalError

RETRY = {"max_retries": 0, "timeout": 20}
NOT_UTF8 = "The provider sent a body that is not UTF-8, at byte "

# name: (the body, the byte where it stops being UTF-8)
BODIES = {
    "encoded-surrogate-alone": (b"\xed\xa0\x80", 0),
    "encoded-surrogate-in-a-text": (b'{"text": "ab\xed\xa0\x80"}', 12),
    "lone-0xff-in-a-text": (b'{"text": "\xff"}', 10),
    "latin-1-in-a-member-name": (b'{"caf\xe9": 1}', 5),
}

LM_PATHS = {"chat": chat.PATH, "responses": responses.PATH, "anthropic": anthropic.PATH,
            "google": google_genai.model_path() + ":generateContent"}

# name: (how the invoker is made from the server's URL, the path it posts to; None: Bedrock)
EM_INVOKERS = {
    "openai": (lambda url: OpenAIEMInvoker("m", api_key="k", base_url=url + "/v1", retry_config=RETRY),
               "/v1/embeddings"),
    "azure-openai": (lambda url: AzureOpenAIEMInvoker(url + "/openai/v1", "d", api_key="k", retry_config=RETRY),
                     "/openai/v1/embeddings"),
    "jina": (lambda url: JinaEMInvoker("jina-embeddings-v3", api_key="k", base_url=url + "/v1", retry_config=RETRY),
             "/v1/embeddings"),
    "vllm": (lambda url: VLLMEMInvoker("e5", url + "/v1", retry_config=RETRY), "/v1/embeddings"),
    "cohere": (lambda url: CohereEMInvoker("embed-v4.0", api_key="k", base_url=url, retry_config=RETRY),
               "/v2/embed"),
    "voyage": (lambda url: VoyageEMInvoker("voyage-3.5-lite", api_key="k", model_kwargs={"base_url": url + "/v1"},
                                           retry_config=RETRY), "/v1/embeddings"),
    "google": (lambda url: GoogleEMInvoker("gemini-embedding-001", api_key="k", retry_config=RETRY),
               "/v1beta/models/gemini-embedding-001:batchEmbedContents"),
    "huggingface": (lambda url: HuggingFaceEMInvoker(url + "/embed", api_key="k", retry_config=RETRY), "/embed"),
    "twelvelabs": (lambda url: TwelveLabsEMInvoker("marengo3.0", api_key="k", model_kwargs={"base_url": url},
                                                   retry_config=RETRY), "/embed"),
    "bedrock": (None, None),
}


def check(error: BaseInvokerError, bad: int) -> None:
    message = error.message
    assert type(error) is ProviderInternalError, message
    assert NOT_UTF8 + str(bad) in message, message
    assert "contact support" not in message


@pytest.mark.parametrize("api", ["chat", "responses", "anthropic", "google", "bedrock"])
@pytest.mark.parametrize("body", list(BODIES))
async def test_lm_invokers_name_a_body_that_is_not_utf8(fake_server, fake_bedrock, aws_env, api, body):
    data, bad = BODIES[body]
    headers = {"Content-Type": "application/json"}
    if api == "bedrock":
        fake_bedrock.respond("converse", lambda r: scripted(200, data, headers))
        url = fake_bedrock.url
    else:
        fake_server.route("POST", LM_PATHS[api], body=data, headers=headers, schema=None)
        url = fake_server.url
    with pytest.raises(BaseInvokerError) as caught:
        await lm_invoker(api, url, RETRY).invoke("hi")
    check(caught.value, bad)


@pytest.mark.parametrize("name", list(EM_INVOKERS))
@pytest.mark.parametrize("body", list(BODIES))
async def test_em_invokers_name_a_body_that_is_not_utf8(fake_server, fake_bedrock, aws_env, monkeypatch, name, body):
    data, bad = BODIES[body]
    headers = {"Content-Type": "application/json"}
    make, path = EM_INVOKERS[name]
    if make is None:
        fake_bedrock.respond("invoke_model", lambda r: scripted(200, data, headers))
        em = BedrockEMInvoker("amazon.titan-embed-text-v2:0", model_kwargs={"endpoint_url": fake_bedrock.url},
                              retry_config=RETRY)
    else:
        monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", fake_server.url)
        fake_server.route("POST", path, body=data, headers=headers, schema=None)
        em = make(fake_server.url)
    with pytest.raises(BaseInvokerError) as caught:
        await em.invoke("hello")
    check(caught.value, bad)
