"""BaseDMInvoker through Python subclasses: construction, option merging, the traced and
retried call, content validation and output assembly."""

import asyncio
import logging

import pytest
from opentelemetry.trace import SpanKind

from ravu_core import RetryConfig
from ravu_inference.client_management import PersistentClientMixin
from ravu_inference.dm_invoker.dm_invoker import BaseDMInvoker, Key
from ravu_inference.exceptions import InvokerErrorTranslator, InvokerRuntimeError, ProviderRateLimitError
from ravu_inference.schema import (
    Attachment,
    AttachmentType,
    ChoiceAnswer,
    DMOutput,
    DMQuestion,
    ModelId,
    ModelProvider,
    NoulAnswer,
    TokenUsage,
    UploadedAttachment,
    URLAttachment,
)

FAST = {"max_retries": 2, "base_delay": 0, "max_delay": 0}


def model_id(name="dm-1"):
    return ModelId(provider=ModelProvider.OPENAI, name=name)


class Scripted(BaseDMInvoker):
    """Answers every call with `reply` (a response for `_process_output`, an output, or an
    exception to raise)."""

    _supported_state_attachments = {AttachmentType.IMAGE}

    def __init__(self, *args, reply=None, name="dm-1", **kwargs):
        self.reply = {"answers": {"q": NoulAnswer(noul=0.5)}} if reply is None else reply
        self.seen = []
        super().__init__(model_id(name), *args, **kwargs)

    async def _invoke(self, dm_input):
        self.seen.append(dm_input)
        reply = self.reply.pop(0) if isinstance(self.reply, list) else self.reply
        if isinstance(reply, BaseException):
            raise reply
        return reply if isinstance(reply, DMOutput) else self._process_output(reply)

    def _process_answers(self, response):
        return response["answers"]


class WithBuiltin(Scripted):
    def _build_config(self):
        self._builtin_config = {"x": 1, "keep": True}


Q = {"q": DMQuestion.noul("Is it?")}


# --- construction ------------------------------------------------------------------


def test_abstract_hooks_must_be_implemented():
    class NoAnswers(BaseDMInvoker):
        async def _invoke(self, dm_input):
            return None

    class NoInvoke(BaseDMInvoker):
        def _process_answers(self, response):
            return {}

    for cls in (BaseDMInvoker, NoAnswers, NoInvoke):
        with pytest.raises(TypeError, match="abstract"):
            cls(model_id())


def test_identity_and_beta_notice_per_instance(caplog):
    caplog.set_level(logging.INFO)
    a, b = Scripted(), Scripted(name="")
    notices = [r for r in caplog.records if "currently in beta" in r.getMessage()]
    assert [r.name for r in notices] == ["Scripted", "Scripted"]
    assert notices[0].getMessage() == (
        "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the future.\n"
        "Please exercise caution when using it in production environments.")
    assert (a.model_id, a.model_provider, a.model_name, b.model_name) == ("openai/dm-1", "openai", "dm-1", "")


def test_retry_configuration_gets_one_translator_of_its_own():
    shared = RetryConfig(max_retries=1)
    a, b = Scripted(retry_config=shared), Scripted(retry_config=shared)
    assert shared.error_translators == []
    for inv in (a, b):
        assert len(inv.retry_config.error_translators) == 1
        assert isinstance(inv.retry_config.error_translators[0], InvokerErrorTranslator)
        assert inv.retry_config.max_retries == 1
    assert a.retry_config.error_translators[0] is not b.retry_config.error_translators[0]
    assert Scripted().retry_config.timeout == 30.0
    # A time limit left unset is the invoker's; only an explicit None lifts it.
    assert Scripted(retry_config={"max_retries": 3}).retry_config.timeout == 30.0
    assert Scripted(retry_config={"max_retries": 3, "timeout": None}).retry_config.timeout is None


@pytest.mark.parametrize("client_config,warned", [(None, False), ({}, True), ({"lifecycle": "persistent"}, True)])
def test_lifecycle_warning_without_the_mixin(caplog, client_config, warned):
    inv = Scripted(client_config=client_config)
    text = "client_config lifecycle settings are not applied by 'Scripted' because it does not use PersistentClientMixin."
    assert (text in caplog.text) is warned
    assert inv.client_config.lifecycle == ("persistent" if client_config else "ephemeral")


def test_default_config_is_the_callers_object_or_a_fresh_copy():
    class Defaults(Scripted):
        _default_config = {"nested": {"a": 1}}

    mine = {"k": 1}
    assert Scripted(default_hyperparameters=mine).default_config is mine
    a, b = Defaults(), Defaults()
    a.default_config["nested"]["a"] = 2
    assert b.default_config == {"nested": {"a": 1}} == Defaults._default_config


# --- request options -------------------------------------------------------------------


@pytest.mark.parametrize("defaults,call,expected,overlap", [
    (None, None, {"x": 1, "keep": True}, None),
    ({"y": 2}, None, {"x": 1, "keep": True, "y": 2}, None),
    ({"y": 2}, {}, {"x": 1, "keep": True}, None),
    (None, {"x": 2}, {"x": 2, "keep": True}, "{'x'}"),
    ({"x": 3}, None, {"x": 3, "keep": True}, "{'x'}"),
])
async def test_options_lie_over_the_builtin_ones(caplog, defaults, call, expected, overlap):
    inv = WithBuiltin(default_hyperparameters=defaults)
    for _ in range(2):
        await inv.invoke("s", Q, hyperparameters=call)
    assert [d.hyperparameters for d in inv.seen] == [expected, expected]
    warnings = [r.getMessage() for r in caplog.records if "overwrite the builtin config" in r.getMessage()]
    if overlap is None:
        assert warnings == []
    else:
        assert warnings == [f"The following config keys will overwrite the builtin config: {overlap}. Please note "
                            "that this may alter the behavior defined during init time."] * 2


async def test_empty_questions_end_the_call_before_anything(caplog, spans):
    caplog.set_level(logging.INFO)
    inv = Scripted()
    caplog.clear()
    for questions in (None, {}):
        with pytest.raises(ValueError, match=r"^`questions` must contain at least one question\.$"):
            await inv.invoke("s", questions)
    assert caplog.records == [] and spans() == [] and inv.seen == []


async def test_trace_attributes_are_filtered_and_kept(caplog):
    inv = Scripted()
    await inv.invoke("s", Q, trace_attributes={"ok": 1, "bad": [1]})
    assert inv.seen[0].trace_attributes == {"ok": 1}
    assert "Skipping trace attribute 'bad' with unsupported value type 'list'." in caplog.text


# --- the call --------------------------------------------------------------------------


async def test_duration_measured_unless_the_provider_set_it():
    inv = Scripted()
    measured = await inv.invoke("s", Q)
    assert measured.duration is not None and 0 <= measured.duration < 5
    inv.reply = DMOutput(answers={"q": NoulAnswer(noul=0.1)}, duration=12.5)
    assert (await inv.invoke("s", Q)).duration == 12.5


async def test_failures_come_as_the_translator_gives_them(spans):
    own = ProviderRateLimitError(class_name="Scripted")
    inv = Scripted(reply=own)
    with pytest.raises(ProviderRateLimitError) as raised:
        await inv.invoke("s", Q)
    assert raised.value is own
    inv.reply = KeyError("boom")
    with pytest.raises(InvokerRuntimeError) as raised:
        await inv.invoke("s", Q)
    assert raised.value.class_name == "Scripted"
    assert [s.attributes.get("error.type") for s in spans()] == ["ProviderRateLimitError", "InvokerRuntimeError"]


async def test_retried_attempts_get_the_same_input():
    inv = Scripted(retry_config=FAST, reply=[ConnectionError("down"), {"answers": {"q": NoulAnswer(noul=0.2)}}])
    out = await inv.invoke("s", Q)
    assert out.answers["q"].noul == 0.2 and len(inv.seen) == 2 and inv.seen[0] is inv.seen[1]


async def test_cancellation_is_recorded_and_propagates(spans):
    class Slow(Scripted):
        async def _invoke(self, dm_input):
            await asyncio.sleep(10)

    task = asyncio.ensure_future(Slow().invoke("s", Q))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert spans()[0].attributes["error.type"] == "CancelledError"


async def test_unanswered_questions_are_named_in_one_warning(caplog):
    inv = Scripted()
    out = await inv.invoke("s", {"q": DMQuestion.noul("a"), "r": DMQuestion.noul("b"), "t": DMQuestion.noul("c")})
    assert list(out.answers) == ["q"]
    records = [r for r in caplog.records if r.name == "ravu_inference.dm_invoker.dm_invoker"]
    assert [r.getMessage() for r in records] == ["The decision model gave no answer to the questions 'r', 't'."]


async def test_hooks_are_looked_up_on_the_instance():
    class Hooks(Scripted):
        _process_usage = staticmethod(lambda response: TokenUsage(input_tokens=3, output_tokens=1))
        _process_metadata = staticmethod(lambda response: {"provider": "p"})

        def _prepare_dm_input(self, **kwargs):
            kwargs["hyperparameters"] = {"added": True}
            return super()._prepare_dm_input(**kwargs)

    inv = Hooks()
    out = await inv.invoke("s", Q)
    assert (out.token_usage.input_tokens, out.metadata, inv.seen[0].hyperparameters) == (3, {"provider": "p"}, {"added": True})


async def test_release_reaches_the_mixin_once_per_call():
    released = []

    class Mixin(PersistentClientMixin):
        async def release_resources(self):
            released.append(1)

    class Released(Scripted, Mixin):
        pass

    assert await Scripted().release_resources() is None
    inv = Released()
    await inv.release_resources()
    await inv.release_resources()
    assert released == [1, 1]


# --- spans -----------------------------------------------------------------------------


async def test_span_attributes(spans, png):
    class Meta(Scripted):
        _process_usage = staticmethod(lambda response: TokenUsage(input_tokens=10, output_tokens=3))

        @staticmethod
        def _process_metadata(response):
            return dict(response["metadata"])

    inv = Meta(reply={"answers": {"q": ChoiceAnswer(choice="secret-answer")}, "metadata": {Key.PROVIDER: "Acme", Key.IS_BYOK: True}})
    trace = {"gen_ai.operation.name": "chat", "gen_ai.request.model": "other", "team": "risk", "n": 2}
    await inv.invoke({"text": "secret-state", "image": png}, {"q": DMQuestion.choice("secret-question", {"secret-label": "d"})},
                     hyperparameters={"secret-option": "v"}, trace_attributes=trace)
    [span] = spans()
    assert span.name == "decisions dm-1" and span.kind == SpanKind.CLIENT
    assert dict(span.attributes) == {
        "gen_ai.operation.name": "decisions", "gen_ai.request.model": "dm-1", "team": "risk", "n": 2,
        "gen_ai.provider.name": "openai", "ravu.response.provider.name": "Acme", "ravu.response.is_byok": True,
        "gen_ai.usage.input_tokens": 10, "gen_ai.usage.output_tokens": 3}
    assert list(span.attributes)[-4:] == ["ravu.response.provider.name", "ravu.response.is_byok",
                                          "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens"]
    assert "secret" not in repr(dict(span.attributes))


@pytest.mark.parametrize("metadata,usage,expected", [
    ({"provider": 5, "is_byok": 1}, None, {}),
    ({"provider": "p", "is_byok": False}, None, {"ravu.response.provider.name": "p", "ravu.response.is_byok": False}),
    ({}, TokenUsage(input_tokens=0, output_tokens=0), {"gen_ai.usage.input_tokens": 0, "gen_ai.usage.output_tokens": 0}),
])
async def test_response_attributes_only_of_the_right_types(spans, metadata, usage, expected):
    inv = Scripted(reply=DMOutput(answers={}, metadata=metadata, token_usage=usage), name="")
    await inv.invoke("s", Q)
    [span] = spans()
    assert span.name == "decisions" and "gen_ai.request.model" not in span.attributes
    assert {k: v for k, v in span.attributes.items() if k.startswith(("ravu.", "gen_ai.usage"))} == expected


async def test_failed_call_keeps_only_start_attributes(spans):
    await asyncio.gather(Scripted(reply=ValueError("x")).invoke("s", Q), return_exceptions=True)
    [span] = spans()
    assert dict(span.attributes) == {"gen_ai.operation.name": "decisions", "gen_ai.provider.name": "openai",
                                     "gen_ai.request.model": "dm-1", "error.type": "InvokerRuntimeError"}


# --- content validation ------------------------------------------------------------------


def attachment(mime, form="inline"):
    if form == "url":
        return URLAttachment(url="https://example.com/f", mime_type=mime)
    if form == "uploaded":
        return UploadedAttachment(id="f1", provider="openai", mime_type=mime, data=b"", filename="f", extension="x")
    return Attachment(data=b"\x00", mime_type=mime, filename="f", extension="x")


@pytest.mark.parametrize("place,form,mime,message", [
    ("state", "uploaded", "png", "The 'Scripted' does not support uploaded attachments in state content."),
    ("question", "uploaded", "image/png", "The 'Scripted' does not support uploaded attachments in question content."),
    ("state", "inline", "png", "Attachment MIME type must have a valid type/subtype: 'png'."),
    ("state", "url", "image/png", "Unsupported URL attachment type in state content: image. Supported types: None."),
    ("question", "url", "text/plain", "Unsupported URL attachment type in question content: document. Supported types: None."),
    ("question", "inline", "image/png", "The 'Scripted' does not support attachments in question content: {att}."),
    ("state", "inline", "application/pdf", "Unsupported attachment type in state content: document. Supported types: image."),
    ("state", "inline", "IMAGE/PNG", "Unsupported attachment type in state content: IMAGE. Supported types: image."),
    ("state", "inline", "audio/wav", "Unsupported attachment type in state content: audio. Supported types: image."),
    ("state", "inline", "image/", None),
    ("state", "inline", "image/png", None),
])
async def test_attachment_validation(caplog, spans, place, form, mime, message):
    caplog.set_level(logging.INFO)
    inv = Scripted()
    att = attachment(mime, form)
    # Three levels deep: a mapping value inside a sequence inside a mapping.
    nested = {"a": [{"b": att}]}
    state, q = (nested, Q) if place == "state" else ("s", {"q": DMQuestion.choice("which", {"x": None, "y": nested})})
    caplog.clear()
    if message is None:
        await inv.invoke(state, q)
        return
    with pytest.raises(ValueError) as raised:
        await inv.invoke(state, q)
    assert str(raised.value) == message.format(att=repr(att))
    assert "Invoking" not in caplog.text and spans() == [] and inv.seen == []


async def test_validation_walks_in_order_and_stops_at_the_first(png):
    inv = Scripted()
    with pytest.raises(ValueError, match="state content: audio"):
        await inv.invoke(["text", png, attachment("audio/wav"), attachment("video/mp4")], Q)
    with pytest.raises(ValueError, match="question content"):
        await inv.invoke("s", {"q": DMQuestion.noul([attachment("image/png")])})
    await inv.invoke(["no", "attachments", 1, None, {"k": ("t", 2.5)}], {"q": DMQuestion.choice("c", {"a": None})})


def test_deep_values_get_the_records_error():
    inv = Scripted()
    deep = value = []
    for _ in range(200):
        value.append([])
        value = value[0]
    with pytest.raises(ValueError, match="more than 100 levels deep"):
        inv._validate_content(deep)
    looped = []
    looped.append(looped)
    with pytest.raises(ValueError, match="more than 100 levels deep"):
        inv._validate_content(looped, is_question=True)


# --- output assembly -------------------------------------------------------------------


class Counting(Scripted):
    def __init__(self, *args, answers=None, **kwargs):
        self.calls = []
        self.answers = answers
        super().__init__(*args, **kwargs)

    def _process_answers(self, response):
        self.calls.append("answers")
        if isinstance(self.answers, BaseException):
            raise self.answers
        return self.answers

    def _process_usage(self, response):
        self.calls.append("usage")
        return None


@pytest.mark.parametrize("answers", [
    ValueError("no"), InvokerRuntimeError(class_name="X"), {"q": {"type": "noul", "noul": 1.2}}, {"q": "not an answer"},
])
def test_output_failures_become_one_runtime_error(answers):
    inv = Counting(answers=answers)
    with pytest.raises(InvokerRuntimeError) as raised:
        inv._process_output({})
    assert raised.value.__cause__ is not None and raised.value.class_name == "Counting"
    assert "Failed to parse decisions model output." in str(raised.value)
    if isinstance(answers, BaseException):
        assert raised.value.__cause__ is answers and inv.calls == ["answers"]


def test_output_of_the_base_hooks():
    inv = Counting(answers={"q": NoulAnswer(noul=0.0), "r": NoulAnswer(noul=1.0)})
    a, b = inv._process_output(object()), inv._process_output(object())
    assert (a.token_usage, a.duration, a.metadata) == (None, None, {})
    assert a.metadata is not b.metadata
    q = {"c": DMQuestion.noul("1"), "a": DMQuestion.noul("2"), "b": DMQuestion.noul("3")}
    assert list(inv._format_questions(q)) == ["c", "a", "b"]
    assert inv._format_state(q) is q and inv._format_question("c", q["c"]) is q["c"]
