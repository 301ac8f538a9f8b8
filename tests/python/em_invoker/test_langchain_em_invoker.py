"""LangChainEMInvoker over a recording LangChain embeddings model, given ready-made or
loaded by class path."""

import pytest

from fakes.langchain_embeddings import RecordingEmbeddings
from ravu_inference.em_invoker import LangChainEMInvoker
from ravu_inference.exceptions import InvokerRuntimeError
from ravu_core import RetryConfig

from ravu_inference.schema import Attachment

PATH = "fakes.langchain_embeddings.RecordingEmbeddings"
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c63000100000500010d0a2db40000000049454e44ae426082")


def loaded(**kwargs):
    return LangChainEMInvoker(model_class_path=PATH, model_name="rec-2", **kwargs)


def test_given_model_is_used_unchanged_and_wins_over_a_class_path():
    model = RecordingEmbeddings(model="rec-1")
    em = LangChainEMInvoker(model=model, model_class_path="no.such.Class", model_name="x",
                            model_kwargs={"timeout": 1})
    assert em.model is model and (model.timeout, model.max_retries) == (None, None)
    assert (em.model_id, em.model_name, em.model_provider) == (
        "langchain/fakes.RecordingEmbeddings:rec-1", "rec-1", "langchain")


@pytest.mark.parametrize("kwargs, timeout", [
    ({}, 30.0),
    ({"retry_config": RetryConfig(timeout=10), "model_kwargs": {"timeout": 5, "max_retries": 3}}, 10),
    ({"retry_config": {"timeout": 2.5}}, 2.5),
])
def test_loaded_model_gets_the_time_limit_and_no_retries(kwargs, timeout):
    caller = dict(kwargs.get("model_kwargs", {}))
    em = loaded(**kwargs)
    assert isinstance(em.model, RecordingEmbeddings) and em.model.model == "rec-2"
    assert (em.model.timeout, em.model.max_retries) == (timeout, 0)
    assert kwargs.get("model_kwargs", {}) == caller  # the caller's mapping is not written
    assert em.model_id == "langchain/fakes.RecordingEmbeddings:rec-2"


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "Either `model` or `model_class_path` with `model_name` must be provided."),
    ({"model_class_path": PATH}, ValueError, "Either `model`"),
    ({"model_class_path": PATH, "model_name": ""}, ValueError, "Either `model`"),
    ({"model_class_path": "RecordingEmbeddings", "model_name": "m"}, ValueError,
     "Invalid format: 'RecordingEmbeddings'. Expected '<package>.<class>'."),
    ({"model_class_path": "no_such_package_here.Embeddings", "model_name": "m"}, ImportError,
     "no_such_package_here"),
])
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        LangChainEMInvoker(**kwargs)


async def test_whole_list_in_one_call_with_the_hyperparameters():
    em = loaded(default_hyperparameters={"dimensions": 8})
    assert await em.invoke(["a", "abc"]) == [[1.0, 0.0], [3.0, 1.0]]
    assert await em.invoke("abcd", hyperparameters={"chunk_size": 2}) == [4.0, 0.0]
    assert em.model.calls == [(["a", "abc"], {"dimensions": 8}), (["abcd"], {"chunk_size": 2})]


async def test_truncation_and_fusion_come_before_the_model():
    em = loaded(truncation_config={"max_length": 2}, vector_fuser="sum")
    assert await em.invoke([("abcd", "x")]) == [[3.0, 1.0]]
    assert em.model.calls[0][0] == ["ab", "x"]


async def test_attachments_are_refused_before_the_model():
    em = loaded()
    with pytest.raises(ValueError, match="does not support attachments"):
        await em.invoke([Attachment.from_bytes(PNG)])
    assert em.model.calls == []


async def test_model_failures_are_translated():
    em = loaded()
    em.model.failure = RuntimeError("the embeddings backend broke")
    with pytest.raises(InvokerRuntimeError):
        await em.invoke("a")
