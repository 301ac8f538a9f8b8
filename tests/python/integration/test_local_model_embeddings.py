"""The OpenAI embedding invoker end to end against the real local model's /v1/embeddings
(llama.cpp, mean pooling): shapes and order, and the same vectors the openai package
gets for the same request."""

import math

import pytest

from ravu_inference.em_invoker import OpenAIEMInvoker
from ravu_inference.schema import ClientConfig, ClientLifecycle

TEXTS = ["The sky is blue.", "Cats purr when content.", "A list of three texts."]


def invoker(server, **kwargs):
    return OpenAIEMInvoker(server.model, api_key=server.api_key, base_url=server.base_url, **kwargs)


@pytest.mark.parametrize("lifecycle", [ClientLifecycle.EPHEMERAL, ClientLifecycle.PERSISTENT])
async def test_text_and_list(local_server, lifecycle):
    em = invoker(local_server, client_config=ClientConfig(lifecycle=lifecycle))
    one = await em.invoke(TEXTS[0])
    many = await em.invoke(TEXTS)
    await em.release_resources()
    assert len(one) == 576 and all(isinstance(v, float) and math.isfinite(v) for v in one)
    assert [len(v) for v in many] == [576, 576, 576]
    # Input order: the first vector of the list is the single text's.
    assert max(abs(a - b) for a, b in zip(many[0], one)) < 1e-4
    assert many[1] != many[0]


async def test_same_vectors_as_the_openai_package(local_server):
    import openai

    ours = await invoker(local_server).invoke(TEXTS)
    async with openai.AsyncOpenAI(api_key=local_server.api_key, base_url=local_server.base_url) as real:
        theirs = await real.embeddings.create(input=TEXTS, model=local_server.model)
    assert ours == [d.embedding for d in sorted(theirs.data, key=lambda d: d.index)]
