import asyncio
import logging

import pytest

from fakes.scripted_em_invoker import Scripted, image, model_id, vectors_for
from ravu_inference.client_management import PersistentClientMixin
from ravu_inference.em_invoker import BaseEMInvoker
from ravu_inference.em_invoker.vector_fuser import AverageVectorFuser, SumVectorFuser
from ravu_inference.em_invoker.vector_fuser.vector_fuser import BaseVectorFuser
from ravu_inference.exceptions import (
    BaseInvokerError, InvokerRuntimeError, ProviderInternalError, ProviderRateLimitError)
from ravu_inference.schema import AttachmentType, ModelProvider

FAST = {"max_retries": 2, "base_delay": 0, "max_delay": 0}


class Images(Scripted):
    _supported_attachments = {AttachmentType.IMAGE}


@pytest.mark.parametrize("content, options, expected", [
    ("a", {}, [0.0, 0.5]),
    (["a"], {}, [[0.0, 0.5]]),
    (["a", "b"], {}, [[0.0, 0.5], [1.0, 1.5]]),
    ([], {}, []),
    (("a", "b"), {"vector_fuser": "sum"}, [1.0, 2.0]),
    ([("a", "b")], {"vector_fuser": "average"}, [[0.5, 1.0]]),
])
async def test_result_shapes(make, content, options, expected):
    inv = make(**options)
    assert await inv.invoke(content) == expected


async def test_correct_reply_passes_unchanged(make):
    reply = [[1.0], [2.0]]
    inv = make(script=[reply])
    assert await inv.invoke(["a", "b"]) is reply
    assert inv.calls[0][0] == ["a", "b"]


@pytest.mark.parametrize("fuser, fused", [
    (SumVectorFuser(), [5.0, 6.0]),
    (AverageVectorFuser(), [2.5, 3.0]),
    (AverageVectorFuser(weights=[3, 1]), [2.25, 2.75]),
])
async def test_flatten_and_fuse(fuser, fused):
    picture = image()
    inv = Images(model_id(), vector_fuser=fuser)
    result = await inv.invoke(["t0", picture, ("t1", picture), "t2"])
    assert inv.calls[0][0] == ["t0", picture, "t1", picture, "t2"]
    assert result == [[0.0, 0.5], [1.0, 1.5], fused, [4.0, 4.5]]


async def test_provider_mixing_natively_still_fuses_locally():
    class Mixing(Images):
        _mix_modalities = True

    inv = Mixing(model_id(), vector_fuser="sum")
    assert await inv.invoke([("a", image()), "b"]) == [[1.0, 2.0], [2.0, 2.5]]
    assert len(inv.calls[0][0]) == 3


async def test_fusions_run_concurrently(make):
    started, release = [], asyncio.Event()

    class Waiting(BaseVectorFuser):
        async def _fuse(self, vectors):
            started.append(len(vectors))
            await release.wait()
            return vectors[0]

    inv = make(vector_fuser=Waiting())
    task = asyncio.create_task(inv.invoke([("a", "b"), "c", ("d", "e", "f")]))
    while len(started) < 2:
        await asyncio.sleep(0)
    release.set()
    assert await task == [[0.0, 0.5], [2.0, 2.5], [3.0, 3.5]]
    assert started == [2, 3]


async def test_fusion_error_translated_with_cause(make, spans):
    inv = make(vector_fuser="average")
    with pytest.raises(InvokerRuntimeError) as info:
        await inv.invoke([(), "a"])
    assert isinstance(info.value.__cause__, ValueError)
    assert str(info.value.__cause__) == "Vectors cannot be empty."
    (span,) = spans()
    assert "error.type" not in span.attributes


async def test_fusion_invoker_error_raised_as_is(make):
    error = ProviderRateLimitError(class_name="X", message="slow down")

    class Failing(BaseVectorFuser):
        async def _fuse(self, vectors):
            raise error

    with pytest.raises(ProviderRateLimitError) as info:
        await make(vector_fuser=Failing()).invoke([("a", "b")])
    assert info.value is error and info.value.__cause__ is None


@pytest.mark.parametrize("reply, got", [
    ([[1.0], [2.0]], "2"),
    ([[1.0], [2.0], [3.0], [4.0]], "4"),
    ([], "0"),
    (([1.0], [2.0], [3.0]), "a value of type 'tuple'"),
    (None, "a value of type 'NoneType'"),
])
@pytest.mark.parametrize("options", [{}, {"vector_fuser": "sum"}])
async def test_vector_count_checked(make, spans, reply, got, options):
    inv = make(script=[lambda content: reply], **options)
    with pytest.raises(ProviderInternalError) as info:
        await inv.invoke(["a", "b", "c"])
    assert info.value.message == (
        f"[Scripted] Expected 3 embedding vectors from the provider, got {got}.")
    assert spans()[0].attributes["error.type"] == "ProviderInternalError"


@pytest.mark.parametrize("given, defaults, received", [
    (None, {"dimensions": 8}, {"dimensions": 8}),
    ({}, {"dimensions": 8}, {}),
    ({"user": "u"}, {"dimensions": 8}, {"user": "u"}),
    (None, None, {}),
])
async def test_hyperparameters(make, given, defaults, received):
    inv = make(default_hyperparameters=defaults)
    await inv.invoke("a", hyperparameters=given)
    (_, hyperparameters), = inv.calls
    assert hyperparameters == received
    assert hyperparameters is not inv.default_hyperparameters
    if given is not None:
        assert hyperparameters is given


async def test_format_hyperparameters_sees_list_input_first(make):
    class Shaping(Scripted):
        def _format_hyperparameters(self, hyperparameters, is_list_input):
            if hyperparameters.get("fail"):
                raise LookupError("hyperparameters")
            return {"list": is_list_input}

    inv = Shaping(model_id())
    await inv.invoke("a")
    await inv.invoke(["a"])
    await inv.invoke("b", hyperparameters={})
    assert [call[1] for call in inv.calls] == [{"list": False}, {"list": True}, {"list": False}]
    # Its errors come before any content check.
    with pytest.raises(LookupError):
        await inv.invoke(3, hyperparameters={"fail": True})


@pytest.mark.parametrize("content", ["a", 3])
async def test_invoking_logged_first_without_the_path(caplog, content):
    caplog.set_level(logging.INFO)
    inv = Scripted(model_id(name="small", path="deployment"))
    try:
        await inv.invoke(content)
    except ValueError:
        pass
    assert caplog.records[0].getMessage() == "Invoking 'openai/small'"
    assert caplog.records[0].name == "Scripted"


async def test_span(make, spans, caplog):
    caplog.set_level(logging.WARNING)
    inv = make()
    await inv.invoke("a", trace_attributes={
        "tenant": "t", "n": 3, "ok": True, "gen_ai.operation.name": "other",
        "gen_ai.request.model": "mine", "bad": ["x"]})
    (span,) = spans()
    assert span.name == "embeddings text-embedding-3-small" and span.kind.name == "CLIENT"
    assert dict(span.attributes) == {
        "tenant": "t", "n": 3, "ok": True, "gen_ai.operation.name": "embeddings",
        "gen_ai.request.model": "text-embedding-3-small", "gen_ai.provider.name": "openai"}
    assert "bad" in caplog.text


@pytest.mark.parametrize("provider, name", [
    (ModelProvider.AZURE_OPENAI, "azure.ai.openai"),
    (ModelProvider.BEDROCK, "aws.bedrock"),
    (ModelProvider.COHERE, "cohere"),
    (ModelProvider.VOYAGE, "voyage"),
])
async def test_span_provider_name(spans, provider, name):
    inv = Scripted(model_id(provider=provider))
    assert inv._get_otel_provider_name() == name
    await inv.invoke("a")
    assert spans()[0].attributes["gen_ai.provider.name"] == name


async def test_span_without_model_name(spans):
    await Scripted(model_id(name="")).invoke("a", trace_attributes={"gen_ai.request.model": "m"})
    (span,) = spans()
    assert span.name == "embeddings" and span.attributes["gen_ai.request.model"] == "m"


async def test_span_covers_only_the_provider_call(make, spans):
    from opentelemetry import trace

    seen = {}

    class Noting(BaseVectorFuser):
        async def _fuse(self, vectors):
            seen["fusion"] = trace.get_current_span()
            return vectors[0]

    class Observed(Scripted):
        async def _invoke(self, content, hyperparameters):
            seen["invoke"] = trace.get_current_span()
            return await super()._invoke(content, hyperparameters)

    await Observed(model_id(), vector_fuser=Noting()).invoke([("a", "b")])
    (span,) = spans()
    assert seen["invoke"].get_span_context().span_id == span.context.span_id
    assert seen["fusion"].get_span_context().span_id != span.context.span_id


async def test_retries_share_one_span(make, spans):
    inv = make(retry_config=FAST, script=[ConnectionError("a"), ConnectionError("b")])
    assert await inv.invoke("a") == [0.0, 0.5]
    assert len(inv.calls) == 3
    (span,) = spans()
    assert "error.type" not in span.attributes


async def test_unknown_error_becomes_invoker_runtime_error(make, spans):
    inv = make(retry_config=FAST, script=[RuntimeError(str(i)) for i in range(3)])
    with pytest.raises(InvokerRuntimeError):
        await inv.invoke("a")
    assert len(inv.calls) == 3
    (span,) = spans()
    assert span.attributes["error.type"] == "InvokerRuntimeError"
    assert span.status.status_code.name == "ERROR"


async def test_translation_in_the_span_handler_keeps_the_cause(make, spans):
    # An error the retry lets through untranslated is classified by the span's handler.
    original = LookupError("escaped")
    inv = Scripted(model_id(), retry_config={"max_retries": 0})
    inv.retry_config = inv.retry_config.model_copy(update={"error_translators": []})
    inv.script = [original]
    with pytest.raises(InvokerRuntimeError) as info:
        await inv.invoke("a")
    assert info.value.__cause__ is original
    assert spans()[0].attributes["error.type"] == "InvokerRuntimeError"


@pytest.mark.parametrize("error", [
    ProviderRateLimitError(class_name="X", message="slow"),
    KeyboardInterrupt(),
])
async def test_errors_passed_as_raised(make, spans, error):
    inv = make(retry_config={"max_retries": 0}, script=[error])
    with pytest.raises(type(error)) as info:
        await inv.invoke("a")
    assert info.value is error
    assert spans()[0].attributes["error.type"] == type(error).__name__


@pytest.mark.parametrize("error", [NotImplementedError(), KeyboardInterrupt(), TimeoutError()])
async def test_span_handler_keeps_errors_it_must_not_translate(spans, error):
    # Without the invoker's translator in the retry, whatever `_invoke` raises reaches the
    # span's own handler as raised.
    inv = Scripted(model_id(), retry_config={"max_retries": 0}, script=[error])
    inv.retry_config = inv.retry_config.model_copy(update={"error_translators": []})
    with pytest.raises(type(error)) as info:
        await inv.invoke("a")
    assert info.value is error
    assert spans()[0].attributes["error.type"] == type(error).__name__


async def test_time_limit_ends_a_slow_call(make, spans):
    inv = make(retry_config={"max_retries": 0, "timeout": 0.05}, script=[("sleep", 5)])
    started = asyncio.get_running_loop().time()
    with pytest.raises(TimeoutError) as info:
        await inv.invoke("a")
    assert not isinstance(info.value, BaseInvokerError)
    assert asyncio.get_running_loop().time() - started < 1
    assert spans()[0].attributes["error.type"] == "TimeoutError"


async def test_cancellation_passes_untranslated(make, spans):
    inv = make(script=[("sleep", 10)])
    task = asyncio.create_task(inv.invoke("a"))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert spans()[0].attributes["error.type"] == "CancelledError"


async def test_invoke_replaced_on_one_instance(make):
    inv = make()

    async def fixed(content, hyperparameters):
        return [[9.0]] * len(content)

    inv._invoke = fixed
    assert await inv.invoke(["a", "b"]) == [[9.0], [9.0]]
    assert await make().invoke("a") == [0.0, 0.5]


async def test_concurrent_calls_share_one_invoker(make):
    inv = make(script=[("sleep", 0.02), ("sleep", 0.01)])
    first, second = await asyncio.gather(inv.invoke(["a"]), inv.invoke(["b", "c"]))
    assert first == vectors_for(["a"]) and second == vectors_for(["b", "c"])


async def test_release_resources_without_a_next_class(make):
    assert await make().release_resources() is None


async def test_release_resources_through_the_class_chain():
    released = []

    class Closing:
        async def release_resources(self):
            released.append("mixin")

    class WithMixin(Scripted, Closing):
        pass

    await WithMixin(model_id()).release_resources()
    assert released == ["mixin"]


async def test_release_resources_reaches_the_persistent_client_mixin():
    closed = []

    class Client:
        def is_closed(self):
            return bool(closed)

        async def close(self):
            closed.append(True)

    class Persistent(Scripted, PersistentClientMixin):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._register_client()

        def _create_client(self):
            return Client()

    inv = Persistent(model_id(), client_config={"lifecycle": "persistent"})
    await inv.release_resources()
    assert closed == [True]
