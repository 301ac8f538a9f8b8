"""An integer past 64 bits in an embedding reply, in a member no reader reads: every reader
refuses it as the provider's fault, naming it, as the language model readers do. A
feature-extraction reply is nothing but its vector: a wide integer there is one of its
numbers."""

import pytest
from fakes.bedrock import KEY_ID, SECRET

from ravu_inference.em_invoker import (BedrockEMInvoker, CohereEMInvoker, GoogleEMInvoker, HuggingFaceEMInvoker,
                                       JinaEMInvoker, OpenAIEMInvoker, TwelveLabsEMInvoker, VLLMEMInvoker,
                                       VoyageEMInvoker)
from ravu_inference.exceptions import BaseInvokerError, ProviderInternalError

WIDE = 2**64  # json.loads reads it, simdjson does not
BEYOND_64_BITS = "a number beyond 64 bits"
RETRY = {"max_retries": 0, "timeout": 20}
VECTOR = [0.5, 1.0]


def openai_list(**usage):
    return {"object": "list", "data": [{"object": "embedding", "index": 0, "embedding": VECTOR}], "model": "m",
            "usage": {"prompt_tokens": 1, "total_tokens": 1, **usage}}


# name: (the invoker at the fake's URL, the path it posts to, the reply, what the call gives)
CASES = {
    "openai": (lambda url: OpenAIEMInvoker("text-embedding-3-small", api_key="k", base_url=url + "/v1",
                                           retry_config=RETRY),
               "/v1/embeddings", openai_list(x=WIDE), None),
    "jina": (lambda url: JinaEMInvoker("jina-embeddings-v3", api_key="k", base_url=url + "/v1", retry_config=RETRY),
             "/v1/embeddings", openai_list(x=WIDE), None),
    "vllm": (lambda url: VLLMEMInvoker("e5", url + "/v1", retry_config=RETRY),
             "/v1/embeddings", openai_list(x=WIDE), None),
    "cohere": (lambda url: CohereEMInvoker("embed-v4.0", api_key="k", base_url=url, retry_config=RETRY),
               "/v2/embed", {"id": "e-1", "texts": ["a"], "embeddings": {"float": [VECTOR]},
                             "meta": {"billed_units": {"input_tokens": 1, "x": WIDE}},
                             "response_type": "embeddings_by_type"}, None),
    "voyage": (lambda url: VoyageEMInvoker("voyage-3.5-lite", api_key="k", model_kwargs={"base_url": url + "/v1"},
                                           retry_config=RETRY),
               "/v1/embeddings", {"object": "list", "data": [{"object": "embedding", "index": 0, "embedding": VECTOR}],
                                  "model": "voyage-3.5-lite", "usage": {"total_tokens": 1, "x": WIDE}}, None),
    "google": (lambda url: GoogleEMInvoker("gemini-embedding-001", api_key="k", retry_config=RETRY),
               "/v1beta/models/gemini-embedding-001:batchEmbedContents",
               {"embeddings": [{"values": VECTOR}], "x": WIDE}, None),
    "twelvelabs": (lambda url: TwelveLabsEMInvoker("marengo3.0", api_key="k", model_kwargs={"base_url": url},
                                                   retry_config=RETRY),
                   "/embed", {"model_name": "marengo3.0", "x": WIDE,
                              "text_embedding": {"segments": [{"float": VECTOR}], "error_message": None}}, None),
    # The feature-extraction reply is its numbers: a wide one is a number of the vector.
    "huggingface": (lambda url: HuggingFaceEMInvoker(url + "/embed", api_key="k", retry_config=RETRY),
                    "/embed", [WIDE, 0.5], [float(WIDE), 0.5]),
    "bedrock": (lambda url: BedrockEMInvoker("amazon.titan-embed-text-v2:0", access_key_id=KEY_ID,
                                             secret_access_key=SECRET, model_kwargs={"endpoint_url": url},
                                             retry_config=RETRY),
                None, {"embedding": VECTOR, "inputTextTokenCount": WIDE}, None),
}
DIALECTS = {"jina": "jina", "vllm": "vllm", "voyage": "voyage"}


@pytest.mark.parametrize("name", [pytest.param(n, marks=[pytest.mark.dialect(DIALECTS[n])] if n in DIALECTS else [])
                                  for n in CASES])
async def test_an_embedding_reply_holding_a_number_beyond_64_bits(fake_server, fake_bedrock, aws_env, monkeypatch,
                                                                   name):
    build, path, body, expected = CASES[name]
    if path is None:
        fake_bedrock.respond("invoke_model", lambda request: body)
        url = fake_bedrock.url
    else:
        fake_server.route("POST", path, json=body)
        url = fake_server.url
    monkeypatch.delenv("GOOGLE_GENAI_USE_VERTEXAI", raising=False)
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", fake_server.url)
    call = build(url).invoke("a")
    if expected is not None:
        assert await call == expected
        return
    with pytest.raises(BaseInvokerError) as caught:
        await call
    assert type(caught.value) is ProviderInternalError, caught.value.message
    assert BEYOND_64_BITS in caught.value.message
