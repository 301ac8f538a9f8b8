"""LangChain embeddings both ways against the real local model's /v1/embeddings:
LangChainEMInvoker over langchain-openai's OpenAIEmbeddings loaded by class path, and
EMInvokerEmbeddings filling langchain-core's InMemoryVectorStore through our OpenAI
invoker. Only shapes and the store's behaviour are checked."""

import math

import pytest
from langchain_core.vectorstores import InMemoryVectorStore

from ravu_inference.em_invoker import LangChainEMInvoker, OpenAIEMInvoker
from ravu_inference.em_invoker.langchain import EMInvokerEmbeddings
from ravu_inference.schema import ClientConfig, ClientLifecycle

TEXTS = ["The sky is blue.", "Cats purr when content.", "Bread is baked in an oven."]
DIM = 576


def assert_vectors(vectors, count):
    assert len(vectors) == count
    assert all(len(v) == DIM and all(isinstance(x, float) and math.isfinite(x) for x in v) for v in vectors)


async def test_langchain_invoker_from_a_class_path(local_server):
    em = LangChainEMInvoker(
        model_class_path="langchain_openai.OpenAIEmbeddings", model_name=local_server.model,
        # With the length check on, the class fetches a tokenizer file from outside.
        model_kwargs={"base_url": local_server.base_url, "api_key": local_server.api_key,
                      "check_embedding_ctx_length": False})
    assert em.model_id == f"langchain/langchain_openai.OpenAIEmbeddings:{local_server.model}"
    assert (em.model.request_timeout, em.model.max_retries) == (30.0, 0)
    many = await em.invoke(TEXTS)
    one = await em.invoke(TEXTS[0])
    assert_vectors(many, 3)
    assert_vectors([one], 1)
    assert max(abs(a - b) for a, b in zip(many[0], one)) < 1e-4 and many[1] != many[0]


def ours(server, **kwargs):
    return OpenAIEMInvoker(server.model, api_key=server.api_key, base_url=server.base_url, **kwargs)


async def test_vector_store_filled_asynchronously(local_server):
    store = InMemoryVectorStore(embedding=EMInvokerEmbeddings(em_invoker=ours(local_server)))
    ids = await store.aadd_texts(TEXTS)
    assert len(ids) == 3
    (hit,) = await store.asimilarity_search(TEXTS[1], k=1)
    assert hit.page_content == TEXTS[1]


def test_vector_store_filled_blocking_twice_with_a_persistent_client(local_server):
    em = ours(local_server, client_config=ClientConfig(lifecycle=ClientLifecycle.PERSISTENT))
    embeddings = EMInvokerEmbeddings(em_invoker=em)
    store = InMemoryVectorStore(embedding=embeddings)
    assert len(store.add_texts(TEXTS[:2])) == 2
    assert len(store.add_texts(TEXTS[2:])) == 1  # a second blocking run, same client
    (hit,) = store.similarity_search(TEXTS[2], k=1)
    assert hit.page_content == TEXTS[2]
    assert_vectors([embeddings.embed_query("one more")], 1)
