"""TypeSafeDMInvoker and OpenRouterDMInvoker against local fakes of System One (directly
and under OpenRouter's /api root), with the typesafe-sdk package against the same fakes."""

import logging

import httpx2
import pytest
import typesafe_sdk

from fakes import decisions as wire
from ravu_inference._providers.typesafe_client import RetryPolicy
from ravu_inference.dm_invoker import OpenRouterDMInvoker, TypeSafeDMInvoker
from ravu_inference.dm_invoker.schema.openrouter import InputType, Key as RouterKey
from ravu_inference.dm_invoker.schema.typesafe import Key
from ravu_inference.exceptions import InvokerRuntimeError, ProviderBillingError, ProviderRateLimitError
from ravu_inference.schema import Attachment, ChoiceAnswer, DMQuestion, NoulAnswer, ScoreAnswer

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24
REPLY = wire.system_one({"billing": wire.noul_answer(0.8), "tone": wire.choice_answer("angry", 0.6),
                         "urgency": wire.score_answer()}, provider="Acme", is_byok=True)


@pytest.fixture
def server(fake_server, no_keys):
    fake_server.route("POST", wire.SYSTEM_ONE_PATH, json=REPLY)
    fake_server.route("POST", wire.OPENROUTER_PATH, json=REPLY)
    return fake_server


def typesafe(server, **kwargs):
    model_kwargs = {"base_url": server.url, **kwargs.pop("model_kwargs", {})}
    return TypeSafeDMInvoker("jev-1", api_key="ts-key", model_kwargs=model_kwargs, **kwargs)


def openrouter(server, **kwargs):
    model_kwargs = {"base_url": server.url + "/api", **kwargs.pop("model_kwargs", {})}
    return OpenRouterDMInvoker("typesafe/jev-1", api_key="or-key", model_kwargs=model_kwargs, **kwargs)


def sdk_questions(questions):
    kinds = {"noul": typesafe_sdk.Noul, "choice": typesafe_sdk.Choice, "score": typesafe_sdk.Score}
    return {name: kinds[q.type](instructions=q.instructions, criteria=q.criteria) for name, q in questions.items()}


async def sdk_request(server, base, state, questions, model="jev-1", **kwargs):
    async with typesafe_sdk.AsyncTypeSafeClient(api_key="ts-key", base_url=base, model=model, compression=False,
                                                retry=typesafe_sdk.RetryPolicy(max_retries=0)) as client:
        reply = await client.system_one(state, sdk_questions(questions), **kwargs)
    return server.requests[-1], reply


Q = {"q": DMQuestion.noul("Is it?")}


# --- construction ---------------------------------------------------------------------


@pytest.mark.parametrize("cls,env", [(TypeSafeDMInvoker, "TYPESAFE_API_KEY"), (OpenRouterDMInvoker, "OPENROUTER_API_KEY")])
def test_api_key_from_the_argument_or_the_environment(no_keys, cls, env):
    with pytest.raises(ValueError, match=rf"^If `api_key` is not provided, the `{env}` environment variable must be set\.$"):
        cls("m", api_key="")
    no_keys.setenv(env, "from-env")
    assert cls("m", api_key="").client_kwargs["api_key"] == "from-env"
    assert cls("m", api_key="given").client_kwargs["api_key"] == "given"


def test_identity_and_client_kwargs(no_keys):
    inv = TypeSafeDMInvoker("jev-1", api_key="k")
    assert (inv.model_id, inv.model_provider, inv._get_otel_provider_name()) == ("typesafe/jev-1", "typesafe", "typesafe")
    kwargs = inv.client_kwargs
    assert list(kwargs) == ["api_key", "base_url", "model", "retry", "timeout"]
    assert (kwargs["base_url"], kwargs["model"], kwargs["retry"].max_retries, kwargs["timeout"]) == (
        "https://api.typesafe.ai", "jev-1", 0, 30.0)
    assert isinstance(kwargs["retry"], RetryPolicy)
    over = {"base_url": "http://x", "timeout": 3, "retry": RetryPolicy(max_retries=2), "api_key": "other"}
    assert TypeSafeDMInvoker("jev-1", api_key="k", model_kwargs=over).client_kwargs == {**kwargs, **over, "model": "jev-1"}
    assert TypeSafeDMInvoker("jev-1", api_key="k", model_kwargs={}).client_kwargs["base_url"] == kwargs["base_url"]
    with pytest.raises(TypeError, match="`model_kwargs` must be a mapping"):
        TypeSafeDMInvoker("jev-1", api_key="k", model_kwargs=[("a", 1)])
    router = OpenRouterDMInvoker("typesafe/jev-1", api_key="k")
    assert (router.model_id, router.model_provider) == ("openrouter/typesafe/jev-1", "openrouter")
    assert router.client_kwargs["base_url"].endswith("/api") and router.client_kwargs["model"] == "typesafe/jev-1"
    assert Key.EXTRA_BODY == RouterKey.EXTRA_BODY == "extra_body" and InputType.IMAGE_URL == "image_url"


def test_an_http_client_without_the_httpx_interface_is_refused(no_keys):
    with pytest.raises(ValueError, match=r"^client_config.http_client must be an httpx2.AsyncClient\.$"):
        TypeSafeDMInvoker("m", api_key="k", client_config={"lifecycle": "persistent", "http_client": object()})


# --- TypeSafe requests and replies ------------------------------------------------------------


async def test_request_as_the_library_sends_it(server, questions):
    state = {"ticket": {"text": "charged twice", "amount": 12.5, "paid": True, "notes": None}, "history": ["a", "b"]}
    inv = typesafe(server)
    out = await inv.invoke(state, questions, hyperparameters={"extra_body": {"tier": "fast"}, "timeout": 7})
    ours = server.requests[-1]
    theirs, reply = await sdk_request(server, server.url, state, questions, extra_body={"tier": "fast"})
    assert ours.json() == theirs.json()
    assert list(ours.json()) == ["state", "model", "questions", "tier"]
    assert ours.path == theirs.path == "/v1/systemone"
    assert ours.headers["Authorization"] == theirs.headers["Authorization"] == "Bearer ts-key"
    assert out.answers == {
        "billing": NoulAnswer(noul=0.8),
        "tone": ChoiceAnswer(choice="angry", confidence=0.6, probabilities={"angry": 0.6, "other": 0.4}),
        "urgency": ScoreAnswer(score=1.5, confidence=0.5, legend={0: "can wait", 1: "this week", 2: "today"},
                               probabilities={0: 0.1, 1: 0.3, 2: 0.6})}
    assert inv._process_answers(reply) == out.answers
    assert (out.token_usage.input_tokens, out.token_usage.output_tokens) == (20, 3)
    assert out.metadata == {"provider": "Acme", "is_byok": True}


async def test_span_of_a_typesafe_call(server, spans):
    await typesafe(server).invoke("s", Q)
    [span] = spans()
    assert span.name == "decisions jev-1"
    assert {k: span.attributes[k] for k in ("gen_ai.provider.name", "ravu.response.provider.name",
                                             "ravu.response.is_byok", "gen_ai.usage.input_tokens")} == {
        "gen_ai.provider.name": "typesafe", "ravu.response.provider.name": "Acme",
        "ravu.response.is_byok": True, "gen_ai.usage.input_tokens": 20}


@pytest.mark.parametrize("options,named", [
    ({"state": "x"}, "'state'"), ({"questions": {}, "model": "m"}, "'questions', 'model'"),
    ({"extra_body": {"model": "other"}}, "'model'"),
])
@pytest.mark.parametrize("factory", [typesafe, openrouter])
async def test_reserved_options_are_refused_before_any_client(server, factory, options, named):
    inv = factory(server)
    with pytest.raises(ValueError, match=f"^The request options {named} are set by '{type(inv).__name__}' itself"):
        await inv.invoke("s", Q, hyperparameters=options)
    assert server.requests == []


@pytest.mark.parametrize("answers,expected", [
    ({}, {}),
    ({"q": {"type": "refusal"}}, {}),
    ({"q": wire.noul_answer(0.3), "r": {"type": "future", "x": 1}}, {"q": NoulAnswer(noul=0.3)}),
])
async def test_answer_types_the_library_does_not_model_are_left_out(server, caplog, answers, expected):
    server.reset()
    server.route("POST", wire.SYSTEM_ONE_PATH, json=wire.system_one(answers))
    out = await typesafe(server).invoke("s", Q)
    assert out.answers == expected


@pytest.mark.parametrize("answer", [
    {"type": "box", "box": {"top": 0, "left": 0, "bottom": 1, "right": 1}, "confidence": 0.5},
    {"type": "noul", "noul": 1.5},
    {"type": "choice", "choice": "a", "confidence": 0.5, "probabilities": {"a": 2}},
])
async def test_answers_the_records_refuse_fail_the_call(server, answer):
    server.reset()
    server.route("POST", wire.SYSTEM_ONE_PATH, json=wire.system_one({"q": answer}))
    with pytest.raises(InvokerRuntimeError, match="Failed to parse decisions model output."):
        await typesafe(server).invoke("s", Q)


class Reply:
    def __init__(self, body=None, **attrs):
        self.__dict__.update(attrs)
        if body is not None:
            self.raw_http_response = type("Raw", (), {"json": lambda _self: body})()


class Broken:
    provider = None
    is_byok = None

    @property
    def raw_http_response(self):
        raise RuntimeError("gone")


@pytest.mark.parametrize("reply,metadata", [
    (Reply(provider=None, is_byok=None, body={"provider": "Acme", "is_byok": True}), {"provider": "Acme", "is_byok": True}),
    (Reply(provider="", body={"provider": "Acme"}), {}),
    (Reply(provider="P", is_byok=False), {"provider": "P", "is_byok": False}),
    (Reply(provider="P", is_byok="true"), {"provider": "P"}),
    (Reply(body=["not", "a", "mapping"]), {}),
    (Reply(), {}),
    (Broken(), {}),
])
def test_metadata_with_the_raw_body_fallback(no_keys, reply, metadata):
    assert TypeSafeDMInvoker("m", api_key="k")._process_metadata(reply) == metadata


@pytest.mark.parametrize("reply,counts", [
    (Reply(), (0, 0)),
    (Reply(usage=Reply(input_tokens=None, output_tokens=4)), (0, 4)),
    (Reply(usage={"input_tokens": 5, "output_tokens": 6}), (0, 0)),
])
def test_usage_read_as_attributes(reply, counts):
    usage = TypeSafeDMInvoker._process_usage(reply)
    assert (usage.input_tokens, usage.output_tokens) == counts


@pytest.mark.parametrize("status,error", [(402, ProviderBillingError), (429, ProviderRateLimitError)])
@pytest.mark.parametrize("factory", [typesafe, openrouter])
async def test_error_statuses_through_the_invoker(server, factory, status, error):
    server.reset()
    for path in (wire.SYSTEM_ONE_PATH, wire.OPENROUTER_PATH):
        server.route("POST", path, status=status, json={"error": {"message": "stop"}})
    with pytest.raises(error):
        await factory(server).invoke("s", Q)


MADE = []


class CountingTypeSafe(TypeSafeDMInvoker):
    def _create_client(self):
        MADE.append(type(self).__name__)
        return super()._create_client()


class CountingOpenRouter(OpenRouterDMInvoker):
    def _create_client(self):
        MADE.append(type(self).__name__)
        return super()._create_client()


@pytest.mark.parametrize("cls,base", [(CountingTypeSafe, ""), (CountingOpenRouter, "/api")])
async def test_lifecycles_and_the_callers_client(server, cls, base):
    MADE.clear()
    inv = cls("jev-1", api_key="k", model_kwargs={"base_url": server.url + base})
    assert MADE == []
    await inv.invoke("s", Q)
    await inv.invoke("s", Q)
    assert len(MADE) == 2
    async with httpx2.AsyncClient() as http_client:
        inv = cls("jev-1", api_key="k", model_kwargs={"base_url": server.url + base},
                  client_config={"lifecycle": "persistent", "http_client": http_client})
        assert len(MADE) == 3
        await inv.invoke("s", Q)
        await inv.invoke("s", Q)
        await inv.release_resources()
        assert len(MADE) == 3 and not http_client.is_closed
        assert "httpx" in server.requests[-1].headers["User-Agent"]


async def test_attachments_are_refused_before_any_client(server):
    image = Attachment.from_bytes(PNG)
    with pytest.raises(ValueError, match=r"^The 'TypeSafeDMInvoker' does not support attachments in state content: "):
        await typesafe(server).invoke({"a": [{"b": image}]}, Q)
    with pytest.raises(ValueError, match="question content"):
        await openrouter(server).invoke("s", {"q": DMQuestion.noul(["look", image])})
    assert server.requests == []


# --- OpenRouter --------------------------------------------------------------------------------


def part(att):
    return {"type": "image_url", "image_url": {"url": att.to_data_url()}}


async def test_openrouter_states(server):
    image = Attachment.from_bytes(PNG)
    cases = [
        ("A customer requests a refund.", "A customer requests a refund."),
        (image, [part(image)]),
        (["before", image, "after"], ["before", part(image), "after"]),
        ({"photos": [image], "n": 2, "ok": False, "none": None, "pair": ("a", 1)},
         {"photos": [part(image)], "n": 2, "ok": False, "none": None, "pair": ["a", 1]}),
    ]
    inv = openrouter(server)
    for state, sent in cases:
        await inv.invoke(state, Q)
        assert server.requests[-1].json()["state"] == sent
    assert server.requests[-1].path == "/api/v1/systemone"
    assert server.requests[-1].headers["Authorization"] == "Bearer or-key"


@pytest.mark.parametrize("provider,sent", [
    ("typesafe", {"order": ["typesafe"]}), (["b", "a"], {"order": ["b", "a"]}), ([], {"order": []}),
    ({}, {}), ({"order": ["x"], "allow_fallbacks": False}, {"order": ["x"], "allow_fallbacks": False}),
    (None, None),
])
async def test_openrouter_routing_preferences(server, provider, sent):
    inv = openrouter(server, provider=provider)
    await inv.invoke("s", Q)
    body = server.requests[-1].json()
    assert body.get("provider") == sent
    assert list(body) == ["state", "model", "questions"] + ([] if sent is None else ["provider"])


async def test_openrouter_options_travel_in_the_body(server, caplog):
    inv = openrouter(server, provider="typesafe", default_hyperparameters={"temperature": 0})
    await inv.invoke("s", Q)
    assert server.requests[-1].json()["temperature"] == 0
    await inv.invoke("s", Q, hyperparameters={"provider": {"order": ["other"]}})
    assert server.requests[-1].json()["provider"] == {"order": ["other"]}
    assert "temperature" not in server.requests[-1].json()
    assert caplog.text.count("will overwrite the builtin config: {'provider'}") == 1
    caplog.clear()
    await openrouter(server).invoke("s", Q, hyperparameters={"provider": {"order": ["x"]}})
    assert "overwrite" not in caplog.text
    theirs, _ = await sdk_request(server, server.url + "/api", "s", Q, model="typesafe/jev-1",
                                  extra_body={"provider": {"order": ["x"]}})
    assert theirs.json() == server.requests[-2].json()


async def test_openrouter_image_without_bytes_fails_while_formatting(server):
    empty = Attachment(data=b"", mime_type="image/png", filename="e.png", extension="png")
    with pytest.raises(InvokerRuntimeError) as raised:
        await openrouter(server).invoke(empty, Q)
    assert raised.value.debug_info["original_message"] == "Attachment data is empty."
    assert server.requests == []


def test_openrouter_state_depth_is_bounded(no_keys):
    deep = value = {}
    for _ in range(150):
        value["k"] = {}
        value = value["k"]
    with pytest.raises(ValueError, match="more than 100 levels deep"):
        OpenRouterDMInvoker._serialize_state(deep)
    shallow = {"a": [[["x"]]]}
    assert OpenRouterDMInvoker._serialize_state(shallow) == shallow and OpenRouterDMInvoker._serialize_state(shallow) is not shallow
