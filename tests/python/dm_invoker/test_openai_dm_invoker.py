"""OpenAIDMInvoker against a local fake of the OpenAI Decisions API, with the openai
package's own `decisions.create` driven against the same fake to prove the wire format."""

import httpx
import openai
import pytest

from fakes import decisions as wire
from ravu_inference.dm_invoker import OpenAIDMInvoker
from ravu_inference.dm_invoker.schema.openai import InputType, Key, OutputType
from ravu_inference.exceptions import InvokerErrorTranslator, InvokerRuntimeError
from ravu_inference.schema import (
    Attachment,
    ChoiceAnswer,
    DMQuestion,
    NoulAnswer,
    RefusalAnswer,
    ScoreAnswer,
)

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24


@pytest.fixture
def server(fake_server, no_keys):
    fake_server.route("POST", wire.OPENAI_PATH, json=wire.decision(wire.predicate("q")))
    return fake_server


def make(server, **kwargs):
    model_kwargs = {"base_url": server.url + "/v1", **kwargs.pop("model_kwargs", {})}
    return OpenAIDMInvoker("gpt-6-luna", api_key="sk-test", model_kwargs=model_kwargs, **kwargs)


def library(server, **kwargs):
    return openai.AsyncOpenAI(api_key="sk-test", base_url=server.url + "/v1", max_retries=0, **kwargs)


Q = {"q": DMQuestion.noul("Is it?")}


def test_vocabulary():
    assert (Key.CHOICE, OutputType.CHOICE, Key.SCORE, OutputType.SCORE) == ("choice",) * 2 + ("score",) * 2
    assert (Key.TEXT, InputType.TEXT, InputType.IMAGE, InputType.USER) == ("text", "input_text", "input_image", "user")
    assert OutputType.PREDICATE == "predicate" and len([k for k in vars(Key) if k.isupper()]) == 30


def test_client_kwargs_and_overrides(no_keys):
    inv = OpenAIDMInvoker("m", api_key="k", model_kwargs={"timeout": 5, "max_retries": 2})
    assert inv.client_kwargs == {"api_key": "k", "timeout": 5, "max_retries": 2}
    assert list(OpenAIDMInvoker("m", retry_config={"max_retries": 1}).client_kwargs) == ["api_key", "timeout", "max_retries"]
    assert OpenAIDMInvoker("m").client_kwargs["timeout"] == 30.0
    with pytest.raises(TypeError, match="`model_kwargs` must be a mapping"):
        OpenAIDMInvoker("m", model_kwargs=["x"])


# --- request formatting -----------------------------------------------------------------


def image(config=None):
    att = Attachment.from_bytes(PNG)
    if config:
        att.provider_config = {"openai": config}
    return att


def text(t):
    return {"type": "input_text", "text": t}


def image_part(att, **options):
    return {**options, "type": "input_image", "image_url": att.to_data_url()}


STATE_CASES = [
    ("", [text("")]),
    ("hello", [text("hello")]),
    (("a", "b"), [text("a"), text("b")]),
]


@pytest.mark.parametrize("state,content", STATE_CASES)
async def test_states_as_the_library_sends_them(server, state, content):
    inv = make(server)
    await inv.invoke(state, Q)
    ours = server.requests[-1]
    async with library(server) as client:
        await client.decisions.create(model="gpt-6-luna", input=inv._format_state(state),
                                      questions=inv._format_questions(Q))
    theirs = server.requests[-1]
    assert ours.json() == theirs.json()
    assert ours.json()["input"] == [{"role": "user", "content": content}]
    assert ours.path == theirs.path == "/v1/decisions"
    assert ours.headers["Authorization"] == theirs.headers["Authorization"] == "Bearer sk-test"


async def test_images_keep_their_place_and_options(server):
    plain, tuned = image(), image({"detail": "low", "type": "ignored"})
    await make(server).invoke(["look", plain, "and", tuned], Q)
    content = server.requests[-1].json()["input"][0]["content"]
    assert content == [text("look"), image_part(plain), text("and"), image_part(tuned, detail="low")]
    assert list(content[3]) == ["detail", "type", "image_url"]
    await make(server).invoke(plain, Q)
    assert server.requests[-1].json()["input"][0]["content"] == [image_part(plain)]


@pytest.mark.parametrize("state", [[], b"bytes", bytearray(b"x"), {"k": "v"}, [1], [None], [["nested"]], 3])
def test_refused_states(no_keys, state):
    with pytest.raises(ValueError, match=r"^State must be a string, an attachment, or a non-empty sequence of strings "
                                         r"and attachments\.$"):
        OpenAIDMInvoker("m", api_key="k")._format_state(state)


@pytest.mark.parametrize("state", [[], {"k": "v"}, [["nested"]]])
async def test_refused_states_send_nothing(server, state):
    with pytest.raises(InvokerRuntimeError) as raised:
        await make(server).invoke(state, Q)
    assert raised.value.debug_info["original_message"].startswith("State must be a string")
    assert server.requests == []


async def test_questions_as_the_library_sends_them(server, questions):
    inv = make(server)
    await inv.invoke("state", questions, hyperparameters={"safety_identifier": "user-1", "prompt_cache_key": "k"})
    body = server.requests[-1].json()
    assert list(body) == ["model", "input", "questions", "prompt_cache_key", "safety_identifier"]
    assert body["questions"] == [
        {"name": "billing", "type": "predicate", "instructions": "Is this about billing?"},
        {"name": "tone", "type": "choice", "instructions": "What is the tone?",
         "choices": [{"value": "calm"}, {"value": "angry", "description": "Shouting or insults."}]},
        {"name": "urgency", "type": "score", "instructions": "How urgent is it?",
         "levels": [{"label": "can wait"}, {"label": "this week"}, {"label": "today"}]},
    ]
    async with library(server) as client:
        await client.decisions.create(model="gpt-6-luna", input=inv._format_state("state"),
                                      questions=inv._format_questions(questions), safety_identifier="user-1",
                                      prompt_cache_key="k")
    assert server.requests[-1].json() == body


@pytest.mark.parametrize("question,message", [
    (DMQuestion.noul("n", {}), "Noul questions do not support criteria."),
    (DMQuestion.noul({"text": "n"}), "Question instructions must be a string."),
    (DMQuestion.choice("c", {"a": {"not": "text"}}), "Choice descriptions must be strings."),
    (DMQuestion.score("s", ["low", {"level": 2}]), "Score criteria must be strings."),
])
async def test_refused_questions_send_nothing(server, question, message):
    with pytest.raises(InvokerRuntimeError) as raised:
        await make(server).invoke("s", {"q": question})
    assert raised.value.debug_info["original_message"] == message and server.requests == []


@pytest.mark.parametrize("options,named", [
    ({"model": "other"}, "'model'"),
    ({"input": "x", "questions": []}, "'input', 'questions'"),
    ({"extra_body": {"questions": []}}, "'questions'"),
])
async def test_reserved_options_are_refused_before_any_client(server, options, named):
    made = []

    class Counting(OpenAIDMInvoker):
        def _create_client(self):
            made.append(1)
            return super()._create_client()

    inv = Counting("gpt-6-luna", api_key="k", model_kwargs={"base_url": server.url + "/v1"})
    for call in ({"hyperparameters": options}, {}):
        with pytest.raises(ValueError, match=f"^The request options {named} are set by 'Counting' itself"):
            if call:
                await inv.invoke("s", Q, **call)
            else:
                await Counting("m", api_key="k", default_hyperparameters=options).invoke("s", Q)
    assert made == [] and server.requests == []


# --- answers and usage ------------------------------------------------------------------


async def test_every_answer_kind_read_as_from_the_library(server, questions):
    reply = wire.decision(
        wire.predicate("billing", 0.25), wire.choice("tone", "angry", 0.9, (("calm", 0.1), ("angry", 0.9))),
        wire.score("urgency", 1.5, 0.4, (("can wait", 0.2), ("this week", 0.1), ("today", 0.7))),
        {**wire.refusal("extra"), "reason": "declined"}, wire.predicate("billing", 0.5), wire.refusal("unasked"))
    server.reset()
    server.route("POST", wire.OPENAI_PATH, json=reply)
    inv = make(server)
    out = await inv.invoke("s", questions)
    assert out.answers == {
        "billing": NoulAnswer(noul=0.5),
        "tone": ChoiceAnswer(choice="angry", confidence=0.9, probabilities={"calm": 0.1, "angry": 0.9}),
        "urgency": ScoreAnswer(score=1.5, confidence=0.4, legend={0: "can wait", 1: "this week", 2: "today"},
                               probabilities={0: 0.2, 1: 0.1, 2: 0.7}),
        "extra": RefusalAnswer(), "unasked": RefusalAnswer()}
    assert list(out.answers) == ["billing", "tone", "urgency", "extra", "unasked"]
    assert out.metadata == {}
    async with library(server) as client:
        decision = await client.decisions.create(model="m", input="s", questions=[])
    assert inv._process_answers(decision) == out.answers


@pytest.mark.parametrize("entry,expected", [
    ({"name": "c", "type": "choice", "choice": "a"}, ChoiceAnswer(choice="a")),
    ({"name": "s", "type": "score", "score": 2}, ScoreAnswer(score=2.0)),
])
async def test_optional_answer_parts(server, entry, expected):
    server.reset()
    server.route("POST", wire.OPENAI_PATH, json=wire.decision(entry))
    out = await make(server).invoke("s", Q)
    assert list(out.answers.values()) == [expected]


@pytest.mark.parametrize("entry", [
    {"type": "predicate", "probability": 0.5}, {"name": 3, "type": "refusal"},
    {"name": "q", "type": "box"}, {"name": "q"}, {"name": "q", "type": "predicate"},
    {"name": "q", "type": "predicate", "probability": 1.5},
    {"name": "q", "type": "score", "score": 1, "probabilities": [{"value": 0, "probability": 1}]},
])
async def test_unreadable_answers_fail_the_call(server, entry):
    server.reset()
    server.route("POST", wire.OPENAI_PATH, json=wire.decision(entry))
    with pytest.raises(InvokerRuntimeError, match="Failed to parse decisions model output."):
        await make(server).invoke("s", Q)


@pytest.mark.parametrize("usage,expected", [
    (wire.openai_usage(12, 4, cached=2, cache_write=3, reasoning=1), (12, 4, 2, 3, 7, 1, 3)),
    ({"input_tokens": 5, "output_tokens": 2, "input_tokens_details": None}, (5, 2, 0, 0, 5, 0, 2)),
    ({}, (0, 0, 0, 0, 0, 0, 0)),
    (None, None),
])
async def test_usage(server, usage, expected):
    server.reset()
    server.route("POST", wire.OPENAI_PATH, json={**wire.decision(wire.predicate("q")), "usage": usage})
    out = await make(server).invoke("s", Q)
    u = out.token_usage
    if expected is None:
        assert u is None
        return
    i, o = u.input_token_details, u.output_token_details
    assert (u.input_tokens, u.output_tokens, i.cached_tokens, i.cache_write_tokens, i.uncached_tokens,
            o.thinking_tokens, o.response_tokens) == expected


async def test_usage_that_does_not_add_up_fails_the_call(server):
    server.reset()
    server.route("POST", wire.OPENAI_PATH, json=wire.decision(wire.predicate("q"), usage=wire.openai_usage(3, 1, cached=2, cache_write=2)))
    with pytest.raises(InvokerRuntimeError, match="Failed to parse decisions model output."):
        await make(server).invoke("s", Q)


# --- errors and clients -----------------------------------------------------------------


@pytest.mark.parametrize("status,code,expected", [
    (400, None, "ProviderInvalidArgsError"), (401, "invalid_api_key", "ProviderAuthError"),
    (404, "model_not_found", "ModelNotFoundError"), (429, "rate_limit_exceeded", "ProviderRateLimitError"),
    (500, None, "ProviderInternalError"),
])
async def test_error_statuses_classified_as_the_librarys(server, status, code, expected):
    server.reset()
    server.route("POST", wire.OPENAI_PATH, status=status, json={"error": {"message": "nope", "type": "t", "code": code}})
    with pytest.raises(Exception) as ours:
        await make(server).invoke("s", Q)
    async with library(server) as client:
        with pytest.raises(openai.APIStatusError) as theirs:
            await client.decisions.create(model="m", input="s", questions=[])
    translate = InvokerErrorTranslator("openai", "OpenAIDMInvoker")
    assert type(ours.value).__name__ == type(translate(theirs.value)).__name__ == expected


@pytest.mark.parametrize("how", ["model_kwargs", "client_config"])
async def test_callers_http_client_is_used_and_left_open(server, how):
    async with httpx.AsyncClient() as http_client:
        # An injected client needs the persistent lifecycle; an ephemeral invoker takes one
        # through the client's own options.
        inv = (make(server, model_kwargs={"http_client": http_client}) if how == "model_kwargs" else
               make(server, client_config={"lifecycle": "persistent", "http_client": http_client}))
        for _ in range(2):
            await inv.invoke("s", Q)
        await inv.release_resources()
        assert all(r.headers["User-Agent"].startswith("python-httpx") for r in server.requests)
        assert len(server.requests) == 2 and not http_client.is_closed
        await inv.invoke("s", Q)
        assert not http_client.is_closed and len(server.requests) == 3


async def test_persistent_client_is_kept_and_rebuilt_after_release(server):
    made = []

    class Counting(OpenAIDMInvoker):
        def _create_client(self):
            made.append(1)
            return super()._create_client()

    inv = Counting("m", api_key="k", model_kwargs={"base_url": server.url + "/v1"}, client_config={"lifecycle": "persistent"})
    await inv.invoke("s", Q)
    await inv.invoke("s", Q)
    assert made == [1]
    await inv.release_resources()
    await inv.invoke("s", Q)
    assert made == [1, 1]
    eph = Counting("m", api_key="k", model_kwargs={"base_url": server.url + "/v1"})
    assert made == [1, 1]
    await eph.invoke("s", Q)
    await eph.invoke("s", Q)
    assert made == [1, 1, 1, 1]


async def test_decisions_create_refuses_unknown_keywords_before_sending(server):
    from ravu_inference._providers.openai_client import AsyncOpenAI

    client = AsyncOpenAI(api_key="k", base_url=server.url + "/v1")
    with pytest.raises(TypeError, match="unexpected keyword argument 'temperature'"):
        client.decisions.create(model="m", input="s", questions=[], temperature=1)
    with pytest.raises(TypeError, match="missing required keyword argument: 'questions'"):
        client.decisions.create(model="m", input="s")
    reply = await client.decisions.create(questions=[], input="s", model="m", extra_body={"x": 1},
                                          extra_headers={"X-Test": "1"}, timeout=5)
    assert list(server.requests[-1].json()) == ["model", "input", "questions", "x"]
    assert server.requests[-1].headers["X-Test"] == "1" and reply.answers[0].probability == 0.75
    assert len(server.requests) == 1
    await client.close()
